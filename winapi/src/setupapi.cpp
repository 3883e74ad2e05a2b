/*
 * Emulates SetupAPI and Configuration Manager device enumeration over a device list taken from
 * devices.json in the state directory when that file has been parsed, or else from a walk of
 * /sys/bus. SetupDiGetClassDevsW filters that list into a DeviceInfoSet and registers it as a
 * handle. SetupDiEnumDeviceInfo and SetupDiGetDeviceRegistryPropertyW read the set's members by
 * index and by DEVINST, and SetupDiDestroyDeviceInfoList releases the handle. DEVINST numbers come
 * from a process-wide table, so CM_Get_Device_IDW can map a number back to its instance id even
 * after the set is gone. Faults hooks can force most calls to fail.
 */
#include "winapi/setupapi.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "devicesource.h"
#include "statefile.h"
#include "winapi/casefold.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/registry.h"
#include "winapi/utf.h"

namespace WinApi {

// CheckInfoData compares cbSize against this size, so callers must pass a structure whose cbSize
// is 32.
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

namespace {

namespace fs = std::filesystem;

// Requires exactly 38 characters with braces; the trailing %c must read the closing brace, so 12
// conversions are needed. On failure the guid is left untouched. Example:
// "{4d36e97d-e325-11ce-bfc1-08002be10318}" gives Data1 0x4d36e97d, Data2 0xe325 and Data4[0] 0xbf.
bool ParseGuid(const std::string& text, GUID& guid) {
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    char close = 0;
    if (text.size() != 38 ||
        std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
        close != '}') {
        return false;
    }
    guid.Data1 = d1;
    guid.Data2 = static_cast<std::uint16_t>(d2);
    guid.Data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(b[i]);
    return true;
}

// Yields the all-zero GUID if the text does not parse; it is only called with kClasses entries.
GUID GuidOf(const char* text) {
    GUID guid{};
    ParseGuid(text, guid);
    return guid;
}

// Setup classes the host's devices fall into, with their published class GUIDs.
struct SetupClass {
    const char* name;
    const char* guid;
};

// The first entry is the fallback that ClassNamed returns for an unknown name, so it must stay
// first.
constexpr SetupClass kClasses[] = {
    {"System", "{4d36e97d-e325-11ce-bfc1-08002be10318}"},
    {"Net", "{4d36e972-e325-11ce-bfc1-08002be10318}"},
    {"Display", "{4d36e968-e325-11ce-bfc1-08002be10318}"},
    {"DiskDrive", "{4d36e967-e325-11ce-bfc1-08002be10318}"},
    {"HDC", "{4d36e96a-e325-11ce-bfc1-08002be10318}"},
    {"SCSIAdapter", "{4d36e97b-e325-11ce-bfc1-08002be10318}"},
    {"MEDIA", "{4d36e96c-e325-11ce-bfc1-08002be10318}"},
    {"USB", "{36fc9e60-c465-11cf-8056-444553540000}"},
    {"Ports", "{4d36e978-e325-11ce-bfc1-08002be10318}"},
    {"Processor", "{50127dc3-0f36-415e-a6cc-4cb3be910b65}"},
    {"HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c91e6bf6}"},
};

const SetupClass& ClassNamed(const std::string& name) {
    for (const auto& c : kClasses) {
        if (name == c.name) return c;
    }
    return kClasses[0];
}

// Only ASCII letters change; bytes of multi-byte UTF-8 sequences are left as they are.
std::string Upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The first line of a sysfs attribute, trimmed, read with a bound.
std::optional<std::string> ReadAttribute(const fs::path& path) {
    auto read = ReadFirstLine(path.string());
    if (!read) return std::nullopt;
    std::string text = std::move(*read);
    // Attributes are text; anything else is not a name.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return std::nullopt;
    }
    return text;
}

// Gives the last component of the link target, or an empty string if the path is not a readable
// link. Example: driver -> ../../../bus/pci/drivers/e1000e gives "e1000e".
std::string LinkName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string{} : target.filename().string();
}

// A net or block subdirectory decides the class before the bus does. For PCI the class attribute
// is split into base and sub bytes; for example "0x0c0330" gives base 0x0C and sub 0x03, hence
// "USB". An unreadable or unlisted code falls back to "System".
std::string ClassOfHostDevice(const fs::path& device, const std::string& bus) {
    std::error_code ec;
    if (fs::exists(device / "net", ec)) return "Net";
    if (fs::exists(device / "block", ec)) return "DiskDrive";
    if (bus == "pci") {
        const auto code = ReadAttribute(device / "class");
        unsigned long value = 0;
        if (code && std::sscanf(code->c_str(), "%lx", &value) == 1) {
            const unsigned base = (value >> 16) & 0xFF;
            const unsigned sub = (value >> 8) & 0xFF;
            if (base == 0x01) return sub == 0x01 || sub == 0x06 ? "HDC" : "SCSIAdapter";
            if (base == 0x02) return "Net";
            if (base == 0x03) return "Display";
            if (base == 0x04) return "MEDIA";
            if (base == 0x0C && sub == 0x03) return "USB";
        }
        return "System";
    }
    if (bus == "usb") return "USB";
    if (bus == "hid") return "HIDClass";
    if (bus == "serial" || bus == "serial-base") return "Ports";
    if (bus == "cpu") return "Processor";
    return "System";
}

// Produces REG_SZ data as little-endian UTF-16 with a two-byte terminator. For example "ab"
// becomes the 6 bytes 61 00 62 00 00 00, and empty text becomes 2 zero bytes.
DeviceProperty TextProperty(const std::string& text) {
    const std::u16string wide = Utf8To16(text);
    DeviceProperty property;
    property.type = REG_SZ;
    property.data.resize((wide.size() + 1) * 2, 0);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        property.data[i * 2] = static_cast<BYTE>(wide[i] & 0xFF);
        property.data[i * 2 + 1] = static_cast<BYTE>(wide[i] >> 8);
    }
    return property;
}

std::string KernelRelease() {
    struct utsname names {};
    // An empty release is returned if uname fails.
    return ::uname(&names) == 0 ? std::string(names.release) : std::string{};
}

// Every entry of /sys/bus/*/devices, buses and devices in name order. The instance id is
// the bus and the device name, upper case; the service is the bound driver.
std::vector<DeviceRecord> HostDevices() {
    // Errors go into ec instead of throwing, so an unreadable directory simply contributes no
    // entries.
    std::vector<std::string> buses;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/bus", ec)) {
        buses.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, and sorting keeps the device order and the driver ordinals
    // the same from one call to the next.
    std::sort(buses.begin(), buses.end());
    const std::string release = KernelRelease();
    // Counts bound devices per class name, so each class numbers its driver keys from 0.
    std::map<std::string, unsigned> driverOrdinals;
    std::vector<DeviceRecord> devices;
    for (const auto& bus : buses) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("/sys/bus/" + bus + "/devices", ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const fs::path device = "/sys/bus/" + bus + "/devices/" + name;
            DeviceRecord record;
            // Example: bus "pci" and device "0000:00:1f.2" give "PCI\0000:00:1F.2".
            record.instanceId = Upper(bus) + "\\" + Upper(name);
            record.className = ClassOfHostDevice(device, bus);
            const SetupClass& setupClass = ClassNamed(record.className);
            record.classGuid = GuidOf(setupClass.guid);
            record.name = name;
            // The first readable attribute among product, name and model wins; if none is
            // readable, the sysfs entry name stays.
            for (const char* attribute : {"product", "name", "model"}) {
                if (auto text = ReadAttribute(device / attribute)) {
                    record.name = *text;
                    break;
                }
            }
            record.description = record.name;
            if (auto maker = ReadAttribute(device / "manufacturer")) record.manufacturer = *maker;
            record.properties[SPDRP_DEVICEDESC] = TextProperty(record.description);
            record.properties[SPDRP_CLASS] = TextProperty(record.className);
            record.properties[SPDRP_CLASSGUID] = TextProperty(setupClass.guid);
            if (!record.manufacturer.empty()) {
                record.properties[SPDRP_MFG] = TextProperty(record.manufacturer);
            }
            const std::string driver = LinkName(device / "driver");
            if (!driver.empty()) {
                // Only devices with a bound driver take an ordinal. The modulo keeps the key to
                // four digits, so the third such device of a class gets a SPDRP_DRIVER of "{class
                // guid}\0002".
                const unsigned ordinal = driverOrdinals[record.className]++;
                char key[16];
                std::snprintf(key, sizeof key, "\\%04u", ordinal % 10000);
                record.properties[SPDRP_SERVICE] = TextProperty(driver);
                record.properties[SPDRP_DRIVER] = TextProperty(setupClass.guid + std::string(key));
                const std::string module = LinkName(device / "driver" / "module");
                std::optional<std::string> version;
                if (!module.empty()) version = ReadAttribute("/sys/module/" + module + "/version");
                // A module without a version attribute, or a built-in driver, gets the running
                // kernel release instead.
                record.driverVersion = version ? *version : release;
            }
            devices.push_back(std::move(record));
        }
    }
    return devices;
}

// Commas and spaces are skipped and any other non-hex character fails the parse, as does an odd
// digit count. Validation finishes before anything is appended, so a failure leaves bytes
// unchanged. Example: "41,00" appends 0x41 and 0x00; an empty string succeeds with no bytes.
bool ParseHexBytes(const std::string& text, std::vector<BYTE>& bytes) {
    std::string digits;
    for (char c : text) {
        if (c == ',' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// present is false only in a default-constructed value; PresentDevices uses that to fall back to
// the host scan.
struct StateDevices {
    bool present = false;
    std::vector<DeviceRecord> devices;
};

// A missing key, a null or any non-string value reads as empty; numbers are not converted.
std::string TextField(const Poco::JSON::Object& object, const std::string& key) {
    if (!object.has(key) || object.isNull(key)) return {};
    const auto value = object.get(key);
    return value.isString() ? value.extract<std::string>() : std::string{};
}

// devices.json: {"devices": [{"instanceId": ..., "class": ..., "properties": {...}}, ...]}.
// A device without an instance id is left out; a malformed file lists no device.
StateDevices ParseStateDevices(const std::string& text) {
    StateDevices state;
    // The flag is set before parsing, so even a malformed file counts as present and hides the
    // host devices.
    state.present = true;
    try {
        Poco::JSON::Parser parser;
        // extract throws if the root is not an object; the catch below handles that.
        const auto root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        const auto list = root->getArray("devices");
        if (!list) return state;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto object = list->getObject(static_cast<unsigned>(i));
            if (!object) continue;
            DeviceRecord record;
            record.instanceId = TextField(*object, "instanceId");
            if (record.instanceId.empty()) continue;
            record.name = TextField(*object, "name");
            record.description = TextField(*object, "description");
            record.className = TextField(*object, "class");
            const std::string guid = TextField(*object, "classGuid");
            // If the text does not parse, classGuid stays as it was initialised, while the text
            // itself still becomes SPDRP_CLASSGUID below.
            if (!guid.empty()) ParseGuid(guid, record.classGuid);
            record.manufacturer = TextField(*object, "manufacturer");
            record.driverVersion = TextField(*object, "driverVersion");
            record.driverProvider = TextField(*object, "driverProvider");
            record.infName = TextField(*object, "infName");
            if (object->has("signed") && object->get("signed").isBoolean()) {
                record.isSigned = object->getValue<bool>("signed");
            }
            if (object->has("setupapi") && object->get("setupapi").isBoolean()) {
                record.inSetupApi = object->getValue<bool>("setupapi");
            }
            if (object->has("wmi") && object->get("wmi").isBoolean()) {
                record.inWmi = object->getValue<bool>("wmi");
            }
            if (!record.description.empty()) {
                record.properties[SPDRP_DEVICEDESC] = TextProperty(record.description);
            }
            if (!record.className.empty()) {
                record.properties[SPDRP_CLASS] = TextProperty(record.className);
            }
            if (!guid.empty()) record.properties[SPDRP_CLASSGUID] = TextProperty(guid);
            if (!record.manufacturer.empty()) {
                record.properties[SPDRP_MFG] = TextProperty(record.manufacturer);
            }
            const std::string service = TextField(*object, "service");
            if (!service.empty()) record.properties[SPDRP_SERVICE] = TextProperty(service);
            const std::string driver = TextField(*object, "driver");
            if (!driver.empty()) record.properties[SPDRP_DRIVER] = TextProperty(driver);
            // Raw properties by code: {"9": {"type": 1, "hex": "41,00"}} or null to remove.
            if (const auto raw = object->getObject("properties")) {
                // Raw properties are applied after the named fields, so they can override or erase
                // SPDRP_DEVICEDESC, SPDRP_SERVICE and the rest. Keys of at most four digits keep
                // stoul in range.
                for (const auto& [key, value] : *raw) {
                    if (key.empty() || key.size() > 4 ||
                        key.find_first_not_of("0123456789") != std::string::npos) {
                        continue;
                    }
                    const auto code = static_cast<DWORD>(std::stoul(key));
                    if (value.isEmpty()) {
                        record.properties.erase(code);
                        continue;
                    }
                    if (value.isString()) {
                        record.properties[code] = TextProperty(value.extract<std::string>());
                        continue;
                    }
                    // Only an object with an integer type and parseable hex is stored; any other
                    // shape is skipped without affecting the rest of the device.
                    const auto* entry = value.type() == typeid(Poco::JSON::Object::Ptr)
                                            ? &value.extract<Poco::JSON::Object::Ptr>()
                                            : nullptr;
                    if (entry == nullptr || !*entry) continue;
                    DeviceProperty property;
                    if (!(*entry)->has("type") || !(*entry)->get("type").isInteger()) continue;
                    property.type = static_cast<DWORD>((*entry)->getValue<std::int64_t>("type"));
                    if (!ParseHexBytes(TextField(**entry, "hex"), property.data)) continue;
                    record.properties[code] = std::move(property);
                }
            }
            state.devices.push_back(std::move(record));
        }
    } catch (...) {
        // Any exception drops every device parsed so far, but present stays true.
        state.devices.clear();
    }
    return state;
}

// Device instance handles: an instance id keeps its number for the life of the process.
struct DevNodes {
    std::mutex mutex;
    std::map<std::string, DEVINST> byId;
    std::vector<std::string> ids;
};

DevNodes& Nodes() {
    static DevNodes* nodes = new DevNodes;  // outlives every thread
    return *nodes;
}

// Numbers start at 1 in first-seen order, so 0 is never issued. Example: ids A, B, A get 1, 2, 1.
DEVINST DevNodeOf(const std::string& instanceId) {
    auto& nodes = Nodes();
    std::lock_guard lock(nodes.mutex);
    auto [it, added] = nodes.byId.emplace(instanceId, static_cast<DEVINST>(nodes.ids.size() + 1));
    if (added) nodes.ids.push_back(instanceId);
    return it->second;
}

// Inverts DevNodeOf: number n is ids[n-1], and 0 or an unissued number fails.
bool InstanceIdOf(DEVINST node, std::string& instanceId) {
    auto& nodes = Nodes();
    std::lock_guard lock(nodes.mutex);
    if (node == 0 || node > nodes.ids.size()) return false;
    instanceId = nodes.ids[node - 1];
    return true;
}

// A copy of one device taken when the set is built, so later changes to the device list do not
// reach an open set.
struct Member {
    DEVINST node = 0;
    GUID classGuid{};
    std::map<DWORD, DeviceProperty> properties;
};

class DeviceInfoSet : public HandleObject {
public:
    HandleKind Kind() const override { return HandleKind::DeviceInfoSet; }
    // The vector index is the MemberIndex that SetupDiEnumDeviceInfo takes.
    std::vector<Member> members;
};

// Sets ERROR_INVALID_HANDLE when the lookup yields nothing, so callers only need to return FALSE.
std::shared_ptr<DeviceInfoSet> SetOf(HDEVINFO handle) {
    auto set = LookupHandleAs<DeviceInfoSet>(handle);
    if (!set) SetLastError(ERROR_INVALID_HANDLE);
    return set;
}

bool CheckInfoData(const SP_DEVINFO_DATA* data) {
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    return true;
}

}  // namespace

// Writes the same braced form that ParseGuid reads, in lower-case hex; 38 characters plus the
// terminator fit in 40.
std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::vector<DeviceRecord> PresentDevices() {
    // Created once and never freed; each call returns a copy of the device list, so callers may
    // move from it.
    static auto* file = new StateFile<StateDevices>("devices.json", ParseStateDevices);
    const auto state = file->Get();
    if (state->present) return state->devices;
    return HostDevices();
}

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND /*hwndParent*/,
                              DWORD Flags) {
    // Injected failures are checked before argument validation.
    if (Faults::Fail("SetupDiGetClassDevsW")) return INVALID_HANDLE_VALUE;
    // Any other flag, such as DIGCF_DEVICEINTERFACE, is rejected with ERROR_INVALID_FLAGS.
    constexpr DWORD kKnown = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE;
    if ((Flags & ~kKnown) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    // With DIGCF_ALLCLASSES the ClassGuid is ignored; without it, a class is required.
    if (!allClasses && ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string prefix;
    // The appended backslash makes "PCI" match "PCI\..." but not "PCIE\...". The comparison
    // ignores case.
    if (Enumerator != nullptr && Enumerator[0] != u'\0')
        prefix = std::u16string(Enumerator) + u"\\";
    auto set = std::make_shared<DeviceInfoSet>();
    for (auto& device : PresentDevices()) {
        // Devices marked as absent from SetupAPI are never listed.
        if (!device.inSetupApi) continue;
        if (!allClasses && !(device.classGuid == *ClassGuid)) continue;
        if (!prefix.empty() && !StartsWithNoCase(Utf8To16(device.instanceId), prefix)) continue;
        Member member;
        member.node = DevNodeOf(device.instanceId);
        member.classGuid = device.classGuid;
        member.properties = std::move(device.properties);
        set->members.push_back(std::move(member));
    }
    // An empty set is still a valid handle, and enumerating it ends at index 0.
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(set);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                           SP_DEVINFO_DATA* DeviceInfoData) {
    auto set = SetOf(DeviceInfoSet);
    if (!set || !CheckInfoData(DeviceInfoData)) return FALSE;
    // The fault key is the index, so a failure can be forced at a chosen position.
    if (Faults::Fail("SetupDiEnumDeviceInfo", std::to_string(MemberIndex))) return FALSE;
    // ERROR_NO_MORE_ITEMS is how enumeration loops know they have reached the end.
    if (MemberIndex >= set->members.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    const Member& member = set->members[MemberIndex];
    DeviceInfoData->ClassGuid = member.classGuid;
    DeviceInfoData->DevInst = member.node;
    DeviceInfoData->Reserved = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, SP_DEVINFO_DATA* DeviceInfoData,
                                       DWORD Property, DWORD* PropertyRegDataType,
                                       BYTE* PropertyBuffer, DWORD PropertyBufferSize,
                                       DWORD* RequiredSize) {
    auto set = SetOf(DeviceInfoSet);
    if (!set || !CheckInfoData(DeviceInfoData)) return FALSE;
    const bool withBuffer = PropertyBuffer != nullptr && PropertyBufferSize > 0;
    if (Faults::Fail("SetupDiGetDeviceRegistryPropertyW",
                     std::to_string(Property) + (withBuffer ? ":data" : ""))) {
        return FALSE;
    }
    // Members are found by DevInst, not by index. If two members share an instance id, the first
    // of them answers.
    auto member = std::find_if(set->members.begin(), set->members.end(),
                               [&](const Member& m) { return m.node == DeviceInfoData->DevInst; });
    if (member == set->members.end()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return FALSE;
    }
    auto it = member->properties.find(Property);
    if (it == member->properties.end()) {
        // A device that lacks the property reports ERROR_INVALID_DATA.
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const DeviceProperty& value = it->second;
    const auto size = static_cast<DWORD>(value.data.size());
    if (PropertyRegDataType != nullptr) *PropertyRegDataType = value.type;
    if (RequiredSize != nullptr) *RequiredSize = size;
    // The type and size are written before this check, which supports the two-call pattern: query
    // with no buffer, then allocate RequiredSize bytes.
    if (PropertyBuffer == nullptr || PropertyBufferSize < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (size > 0) std::memcpy(PropertyBuffer, value.data.data(), size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    // The handle must be of the device-info-set kind to be released.
    return UnregisterHandleOfKind(DeviceInfoSet, HandleKind::DeviceInfoSet) ? TRUE : FALSE;
}

CONFIGRET CM_Get_Device_IDW(DEVINST dnDevInst, LPWSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
    // Configuration Manager calls report through CONFIGRET and do not set the last error.
    if (Buffer == nullptr) return CR_INVALID_POINTER;
    if (ulFlags != 0) return CR_INVALID_FLAG;
    std::string instanceId;
    if (!InstanceIdOf(dnDevInst, instanceId)) return CR_INVALID_DEVNODE;
    if (auto fault = Faults::Check("CM_Get_Device_IDW", instanceId)) return *fault;
    const std::u16string wide = Utf8To16(instanceId);
    // BufferLen counts characters including the terminator, so "PCI\X" needs 6.
    if (wide.size() + 1 > BufferLen) return CR_BUFFER_SMALL;
    std::copy(wide.begin(), wide.end(), Buffer);
    Buffer[wide.size()] = u'\0';
    return CR_SUCCESS;
}

}  // namespace WinApi
