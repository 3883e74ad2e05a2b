#pragma once

// Private to the layer: the present devices that SetupAPI enumerates and that the
// Win32_PnPSignedDriver rows describe, so both views agree on instance ids.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

struct DeviceProperty {
    DWORD type = 0;
    std::vector<BYTE> data;  // the registry bytes exactly as stored
};

struct DeviceRecord {
    std::string instanceId;
    std::string name;
    std::string description;
    std::string className;  // setup class, such as "Net"
    GUID classGuid{};
    std::string manufacturer;
    std::string driverVersion;
    std::string driverProvider;
    std::string infName;
    std::optional<bool> isSigned;
    bool inSetupApi = true;
    bool inWmi = true;
    std::map<DWORD, DeviceProperty> properties;  // by SPDRP code
};

// "devices.json" of the state directory when it exists, else the host's devices.
std::vector<DeviceRecord> PresentDevices();

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::string GuidText(const GUID& guid);

}  // namespace WinApi
