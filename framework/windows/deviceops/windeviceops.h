#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include "framework/device/ideviceopsinterfaces.h"
#include "framework/windows/fileops/winfileops.h"
#include "winapi/setupapi.h"

namespace Framework::HostDevicesWin {

extern const std::u16string DeviceClassKeyPrefix;
extern const std::u16string ServicesKeyPrefix;
// Property name -> SetupAPI property code, walked in key order.
extern const std::map<std::string, WinApi::DWORD> DevicePropertyCodes;

// Devices from the signed-driver table of WMI joined by instance id with the SetupAPI
// list of present devices, which gives each device's service and driver key.
class WinDeviceOps : public Framework::HostDevices::IDeviceOpsInterfaces {
public:
    std::list<Framework::HostDevices::DeviceInfo> GetDevices() override;

private:
    Framework::HostFileWin::WinFileOps m_fileOps;
};

// One text property of a device: false when the device does not have it. Throws
// std::runtime_error when the property cannot be read or is not a text.
bool GetDeviceRegistryProperty(WinApi::HDEVINFO deviceInfoSet,
                               WinApi::SP_DEVINFO_DATA& deviceInfoData, WinApi::DWORD property,
                               std::u16string& value);

std::unique_ptr<WinDeviceOps> MakeWinDeviceOps();
std::shared_ptr<Framework::HostDevices::IDeviceOpsInterfaces> MakeDeviceOps();

}  // namespace Framework::HostDevicesWin
