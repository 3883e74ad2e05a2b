// Win32_PnPSignedDriver: one row per present device, with the instance ids SetupAPI
// reports, so the two views of a device join.

#include "devicesource.h"
#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Enumerators are the positions of the properties listed in Win32PnPSignedDriverProvider, in the
// same order; the row is sized from kManufacturer.
enum Property {
    kClassGuid,
    kDescription,
    kDeviceClass,
    kDeviceID,
    kDeviceName,
    kDriverProviderName,
    kDriverVersion,
    kInfName,
    kIsSigned,
    kManufacturer,
};

// An empty text leaves the slot unset rather than storing an empty string.
void SetText(Row& row, int property, const std::string& text) {
    if (!text.empty()) row[property] = text;
}

// Only ASCII a–z are changed, so bytes of multibyte UTF-8 characters pass through untouched.
std::string Upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::vector<Row> Rows(const std::vector<bool>&) {
    std::vector<Row> rows;
    for (const auto& device : PresentDevices()) {
        // Devices not marked inWmi get no row, though PresentDevices lists them.
        if (!device.inWmi) continue;
        Row row(kManufacturer + 1);
        // A default-constructed classGuid leaves ClassGuid unset instead of printing it.
        if (!(device.classGuid == GUID{})) row[kClassGuid] = GuidText(device.classGuid);
        SetText(row, kDescription, device.description);
        SetText(row, kDeviceClass, Upper(device.className));
        // DeviceID is always set, even when empty, unlike the SetText properties.
        row[kDeviceID] = device.instanceId;
        SetText(row, kDeviceName, device.name);
        SetText(row, kDriverProviderName, device.driverProvider);
        SetText(row, kDriverVersion, device.driverVersion);
        SetText(row, kInfName, device.infName);
        // An unknown signing state leaves IsSigned unset; a known false is stored as false.
        if (device.isSigned) row[kIsSigned] = *device.isSigned;
        SetText(row, kManufacturer, device.manufacturer);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

const ClassProvider& Win32PnPSignedDriverProvider() {
    static const ClassProvider provider{"Win32_PnPSignedDriver",
                                        {{"ClassGuid", CIM_STRING},
                                         {"Description", CIM_STRING},
                                         {"DeviceClass", CIM_STRING},
                                         {"DeviceID", CIM_STRING},
                                         {"DeviceName", CIM_STRING},
                                         {"DriverProviderName", CIM_STRING},
                                         {"DriverVersion", CIM_STRING},
                                         {"InfName", CIM_STRING},
                                         {"IsSigned", CIM_BOOLEAN},
                                         {"Manufacturer", CIM_STRING}},
                                        &Rows};
    return provider;
}

}  // namespace WinApi::Wmi
