#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Framework::HostService {

// States: 0 start pending, 1 running, 2 stop pending, 3 stopped, 4 pause pending,
// 5 paused, 6 continue pending, 7 unrecognised. Start types: 0 automatic, 1 manual,
// 2 disabled, 3 boot, 4 system, 5 unrecognised. Categories: 0 service, 1 driver,
// 2 unrecognised. Service types: 0 own process, 1 own process interactive, 2 shared
// process, 3 shared process interactive, 10 file-system driver, 11 kernel driver,
// 12 adapter, 13 recognizer driver, 14 unrecognised.
struct ServiceInfo {
    std::string name;
    std::uint32_t state = 7;
    std::vector<std::uint32_t> acceptedControls;  // 0: stop
    std::int64_t processId = -1;
    std::uint32_t category = 2;
    std::uint32_t serviceType = 14;
    std::uint32_t startType = 5;
    std::string commandLine;
    std::string binaryPath;
    // 1: the binary path came from the running process, 2: from the command line,
    // 4: it is a drive path.
    std::uint32_t pathFlags = 0;
    std::string account;
    std::string displayName;
    std::string description;
};

class IServiceOpsInterface {
public:
    virtual ~IServiceOpsInterface() = default;
    virtual void CreateWinService(const std::string& name, const std::string& displayName,
                                  const std::string& binaryPath, const std::string& account,
                                  std::uint32_t serviceType, std::uint32_t startType) = 0;
    virtual void StartWinService(const std::string& name) = 0;
    virtual void StopWinService(const std::string& name) = 0;
    virtual void DeleteWinService(const std::string& name) = 0;
    virtual void SetServiceStartType(const std::string& name, std::uint32_t startType) = 0;
    virtual void WaitServiceState(const std::string& name, std::uint32_t state,
                                  std::uint32_t seconds) = 0;
    virtual bool GetServiceDetails(const std::string& name, ServiceInfo& info) = 0;
    virtual std::vector<ServiceInfo> EnumerateServices() = 0;
};

}  // namespace Framework::HostService
