/*
 * Lists the host's devices by joining two sources on the device instance id. Each row of the WMI
 * signed-driver table supplies a device's identity, driver and signing fields, and the SetupAPI
 * list of present devices adds its service name, driver class key and service key. Every service's
 * ImagePath is read once from the registry beforehand, so a device's service can be given its
 * driver image, which is then normalized with the object's file operations. A failed property or
 * row only leaves fields empty; a failed or empty WMI query and a failed SetupAPI listing or
 * enumeration throw.
 */
#include "framework/windows/deviceops/windeviceops.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "framework/windows/ntpath/ntpath.h"
#include "framework/windows/registry/registryreaders.h"
#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comstartup.h"
#include "framework/windows/wmi/wmiquery.h"

namespace Framework::HostDevicesWin {

using namespace WinApi;
using Framework::HostDevices::DeviceInfo;
using Framework::WinUtils::WideToUtf8;

// Prefixed to a device's driver key value to report it as a full registry path.
const std::u16string DeviceClassKeyPrefix =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
// Prefixed to a device's service name to report the service's full registry path; reads use the
// HKLM-relative kServicesPath instead.
const std::u16string ServicesKeyPrefix =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
// Each present device is asked for both properties; the map's key order makes "driver_key" come
// before "service".
const std::map<std::string, DWORD> DevicePropertyCodes = {
    {"driver_key", SPDRP_DRIVER},
    {"service", SPDRP_SERVICE},
};

namespace {

// Relative to HKEY_LOCAL_MACHINE, for the registry reads that take the root key separately.
const std::u16string kServicesPath = u"SYSTEM\\CurrentControlSet\\Services\\";

using PropertyMap = std::map<std::string, std::u16string>;

// Service sub-key name -> the service's image path; nothing when the Services key cannot
// be read, and a service whose ImagePath cannot be read is left out.
std::map<std::u16string, std::u16string> ReadServiceImagePaths() {
    // Keyed by the sub-key name exactly as the registry lists it; GetDevices looks services up by
    // this key with a case-sensitive match.
    std::map<std::u16string, std::u16string> paths;
    std::vector<std::u16string> names;
    try {
        Framework::WinUtils::ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, kServicesPath, 0, names);
    } catch (const std::exception&) {
        // An unreadable Services key yields an empty map, so no device gets a driver image, but
        // device listing goes on.
        return paths;
    }
    for (const auto& name : names) {
        Framework::WinUtils::RegistryValueData value;
        try {
            // A missing ImagePath (false) and a read error (exception) both just skip this
            // service.
            if (!Framework::WinUtils::ReadRegistryValue(HKEY_LOCAL_MACHINE, kServicesPath + name,
                                                        u"ImagePath", value)) {
                continue;
            }
        } catch (const std::exception&) {
            continue;
        }
        std::u16string text;
        // A value that cannot be turned into text is skipped like a missing one.
        if (!Framework::WinUtils::RegistryValueText(value, text)) continue;
        paths[name] = Framework::WinUtils::TrimWhiteSpace(text);
    }
    return paths;
}

// Destroys the SetupAPI device list on scope exit, so every throw after the list is obtained still
// releases it.
class DeviceInfoSetGuard {
public:
    explicit DeviceInfoSetGuard(HDEVINFO set) : m_set(set) {}
    ~DeviceInfoSetGuard() {
        if (m_set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_set);
    }
    DeviceInfoSetGuard(const DeviceInfoSetGuard&) = delete;
    DeviceInfoSetGuard& operator=(const DeviceInfoSetGuard&) = delete;

private:
    HDEVINFO m_set;
};

// Reads one string column of a WMI row as UTF-8; a missing or unreadable column gives an empty
// text instead of an exception.
std::string ReadRowString(IWbemClassObject* row, const std::u16string& name) {
    std::u16string value;
    try {
        Framework::WinUtils::WmiGetString(row, name, value);
    } catch (const std::exception&) {
        return {};
    }
    return WideToUtf8(value);
}

}  // namespace

// Two-call pattern: the first call only learns the size and type, the second fills a buffer of
// that size.
bool GetDeviceRegistryProperty(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA& deviceInfoData,
                               DWORD property, std::u16string& value) {
    DWORD type = 0;
    DWORD size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(deviceInfoSet, &deviceInfoData, property, &type, nullptr,
                                           0, &size)) {
        const DWORD error = GetLastError();
        // ERROR_INVALID_DATA means the device has no such property, which is reported as false
        // rather than an error.
        if (error == ERROR_INVALID_DATA) return false;
        // The size query is expected to fail with ERROR_INSUFFICIENT_BUFFER; any other error is
        // real.
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            throw std::runtime_error(
                "Failed to get buffer size for device property. Error Code : " +
                std::to_string(error));
        }
    }
    std::vector<BYTE> buffer(size, 0);
    if (!SetupDiGetDeviceRegistryPropertyW(deviceInfoSet, &deviceInfoData, property, &type,
                                           buffer.data(), size, &size)) {
        throw std::runtime_error("Failed to get device property. Error Code : " +
                                 std::to_string(GetLastError()));
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        throw std::runtime_error("Unknown device property type.");
    }
    // The smaller of the reported and allocated sizes is used so a size that changed between the
    // two calls cannot read past the buffer.
    value = Framework::WinUtils::RegistryDataText(buffer.data(),
                                                  std::min<std::size_t>(size, buffer.size()));
    // REG_EXPAND_SZ values have their environment references expanded before being returned.
    if (type == REG_EXPAND_SZ) value = Framework::WinUtils::ExpandRegistryText(value);
    return true;
}

std::list<DeviceInfo> WinDeviceOps::GetDevices() {
    // COM has to be initialized on this thread before the WMI query is built.
    Framework::WinUtils::InitializeCom();

    std::unique_ptr<Framework::WinUtils::WmiQuery> query;
    try {
        query = std::make_unique<Framework::WinUtils::WmiQuery>(
            u"select * from Win32_PnPSignedDriver", u"ROOT\\CIMV2");
        // An empty table is treated as a failure, as the result would otherwise be an empty list
        // with no error.
        if (query->Rows().empty()) {
            throw std::runtime_error("Failed to fetch device drivers via wmi.");
        }
    } catch (const std::exception& e) {
        // Every query failure, including the empty case above, is rethrown with the reason
        // appended.
        throw std::runtime_error(std::string("Failed to fetch device drivers via wmi. Reason: ") +
                                 e.what());
    }

    HDEVINFO devices =
        SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (devices == INVALID_HANDLE_VALUE) throw std::runtime_error("Failed to get device handle.");
    DeviceInfoSetGuard guard(devices);
    std::vector<SP_DEVINFO_DATA> present;
    // Collects present devices from every class until SetupAPI reports ERROR_NO_MORE_ITEMS; any
    // other enumeration error aborts the whole listing.
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(SP_DEVINFO_DATA);
        if (!SetupDiEnumDeviceInfo(devices, index, &data)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_ITEMS) {
                throw std::runtime_error("Failed to enumerate devices. Error : " +
                                         std::to_string(error));
            }
            break;
        }
        present.push_back(data);
    }

    const auto imagePaths = ReadServiceImagePaths();

    std::map<std::u16string, PropertyMap> properties;
    for (auto& data : present) {
        // Room for 200 characters; a device whose id cannot be fetched into it is skipped and gets
        // no SetupAPI fields.
        std::vector<char16_t> id(200, u'\0');
        if (CM_Get_Device_IDW(data.DevInst, id.data(), static_cast<ULONG>(id.size()), 0) !=
            CR_SUCCESS) {
            continue;
        }
        // The id is taken up to its first null, so the zero padding of the buffer is not part of
        // the key.
        std::u16string instanceId(id.data(), std::char_traits<char16_t>::length(id.data()));
        PropertyMap map;
        for (const auto& [name, code] : DevicePropertyCodes) {
            std::u16string value;
            try {
                // Absent, empty or unreadable properties are all left out of the map; one bad
                // property does not drop the device.
                if (GetDeviceRegistryProperty(devices, data, code, value) && !value.empty()) {
                    map[name] = value;
                }
            } catch (const std::exception&) {
            }
        }
        // Example: a driver value of "{class}\0001" becomes DeviceClassKeyPrefix followed by
        // "{class}\0001".
        if (auto it = map.find("driver_key"); it != map.end()) {
            it->second = DeviceClassKeyPrefix + it->second;
        }
        // Example: a service "disk" gives service_key ...\Services\disk, and driver_image only
        // when ReadServiceImagePaths found an ImagePath under exactly "disk".
        if (auto it = map.find("service"); it != map.end()) {
            const std::u16string service = it->second;
            map["service_key"] = ServicesKeyPrefix + service;
            if (auto image = imagePaths.find(service); image != imagePaths.end()) {
                map["driver_image"] = image->second;
            }
        }
        properties[instanceId] = std::move(map);
    }

    std::list<DeviceInfo> result;
    // Output follows the WMI rows; a row whose DeviceID matches no present device keeps only its
    // WMI fields.
    for (const auto& row : query->Rows()) {
        std::u16string deviceId;
        try {
            Framework::WinUtils::WmiGetString(row.Get(), u"DeviceID", deviceId);
        } catch (const std::exception&) {
            continue;
        }
        // Rows without a DeviceID cannot be joined or identified and are dropped.
        if (deviceId.empty()) continue;
        DeviceInfo info;
        info.deviceId = WideToUtf8(deviceId);
        info.name = ReadRowString(row.Get(), u"DeviceName");
        info.description = ReadRowString(row.Get(), u"Description");
        info.deviceClass = ReadRowString(row.Get(), u"DeviceClass");
        info.driverVersion = ReadRowString(row.Get(), u"DriverVersion");
        info.manufacturer = ReadRowString(row.Get(), u"Manufacturer");
        info.driverProvider = ReadRowString(row.Get(), u"DriverProviderName");
        bool isSigned = false;
        try {
            Framework::WinUtils::WmiGetBool(row.Get(), u"IsSigned", isSigned);
            // When IsSigned cannot be read, signStatus keeps DeviceInfo's default.
            info.signStatus = isSigned ? Framework::HostDevices::kDeviceSigned
                                       : Framework::HostDevices::kDeviceUnsigned;
        } catch (const std::exception&) {
        }
        info.infName = ReadRowString(row.Get(), u"InfName");
        if (auto it = properties.find(deviceId); it != properties.end()) {
            const PropertyMap& map = it->second;
            // Copies one property as UTF-8 only when it is present and non-empty, leaving the
            // field's default otherwise.
            auto copy = [&](const char* name, std::string& field) {
                if (auto value = map.find(name); value != map.end() && !value->second.empty()) {
                    field = WideToUtf8(value->second);
                }
            };
            copy("service", info.service);
            copy("service_key", info.serviceKey);
            copy("driver_key", info.driverKey);
            if (auto image = map.find("driver_image");
                image != map.end() && !image->second.empty()) {
                // The image path is reported as returned by NormalizeNtPath with this object's
                // file operations, not as stored in the registry.
                info.driverImagePath = WideToUtf8(
                    Framework::HostFileWin::NormalizeNtPath(m_fileOps, image->second, false));
            }
        }
        result.push_back(std::move(info));
    }
    return result;
}

std::unique_ptr<WinDeviceOps> MakeWinDeviceOps() {
    return std::make_unique<WinDeviceOps>();
}

// The unique_ptr converts into the shared_ptr of the interface.
std::shared_ptr<Framework::HostDevices::IDeviceOpsInterfaces> MakeDeviceOps() {
    return MakeWinDeviceOps();
}

}  // namespace Framework::HostDevicesWin
