#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Framework::HostDevices {

enum DeviceSignStatus : std::int32_t {
    kDeviceSigned = 0,
    kDeviceUnsigned = 1,
    kDeviceSignUnknown = 2,
};

// One device with its driver. Texts are UTF-8; an empty text means not supplied.
struct DeviceInfo {
    std::string deviceId;  // the device instance id
    std::string name;
    std::string description;
    std::string deviceClass;
    std::string manufacturer;
    std::string driverImagePath;
    std::string driverKey;
    std::string driverVersion;
    std::string driverProvider;
    std::string service;
    std::string serviceKey;
    std::string infName;
    std::int32_t signStatus = kDeviceSignUnknown;
};

// The host's devices together with their drivers.
class IDeviceOpsInterfaces {
public:
    virtual ~IDeviceOpsInterfaces() = default;
    virtual std::list<DeviceInfo> GetDevices() = 0;
};

}  // namespace Framework::HostDevices
