/*
 * Declares the service-control-manager implementation of the service interface, together with the
 * code mappings and record readers it uses, as free functions. An instance owns the manager
 * handle, so copying is deleted. It also holds the process operations and the sleep hook that
 * EnumerateServices and the wait loops depend on. MakeServiceOps builds an instance with the
 * platform process operations.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/process/iprocopsinterface.h"
#include "framework/service/iserviceopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "winapi/svcmgr.h"

namespace Framework::HostServiceWin {

// Service operations over the service control manager, whose handle is opened at
// construction and held until destruction.
class WinServiceOps : public Framework::HostService::IServiceOpsInterface {
public:
    using SleepFunction = std::function<void(std::uint32_t milliseconds)>;

    // The process operations give a running service's executable path; without them the
    // path comes from the command line. The sleep between state checks can be replaced.
    explicit WinServiceOps(std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps = {},
                           SleepFunction sleep = {});
    ~WinServiceOps() override;
    WinServiceOps(const WinServiceOps&) = delete;
    WinServiceOps& operator=(const WinServiceOps&) = delete;

    void CreateWinService(const std::string& name, const std::string& displayName,
                          const std::string& binaryPath, const std::string& account,
                          std::uint32_t serviceType, std::uint32_t startType) override;
    void StartWinService(const std::string& name) override;
    void StopWinService(const std::string& name) override;
    void DeleteWinService(const std::string& name) override;
    void SetServiceStartType(const std::string& name, std::uint32_t startType) override;
    void WaitServiceState(const std::string& name, std::uint32_t state,
                          std::uint32_t seconds) override;
    bool GetServiceDetails(const std::string& name,
                           Framework::HostService::ServiceInfo& info) override;
    std::vector<Framework::HostService::ServiceInfo> EnumerateServices() override;

private:
    // Checks the state up to count times, sleeping through m_sleep between checks, and throws when
    // the state is never seen.
    void WaitForServiceState(WinApi::SC_HANDLE service, std::uint32_t state, std::uint32_t count);

    // Valid from construction until destruction; every public method opens services through it.
    WinApi::SC_HANDLE m_manager = nullptr;
    // Used to normalize configured command lines into binary paths.
    Framework::HostFileWin::WinFileOps m_fileOps;
    // May be empty; then no process paths are looked up.
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> m_procOps;
    // Never empty after construction; defaults to a thread sleep.
    SleepFunction m_sleep;
};

std::shared_ptr<Framework::HostService::IServiceOpsInterface> MakeServiceOps();

// Conversions between own codes and Windows values. The start type pair and the state mapping
// throw on unknown values; the category and type functions never throw.
std::uint32_t ToWindowsStartType(std::uint32_t startType);
std::uint32_t FromWindowsStartType(std::uint32_t startType);
std::uint32_t FromWindowsServiceState(std::uint32_t state);
std::uint32_t ServiceCategoryOf(std::uint32_t windowsType);
std::uint32_t ServiceTypeOf(std::uint32_t windowsType);

// Fill a record from an open handle, which needs SERVICE_QUERY_STATUS and SERVICE_QUERY_CONFIG
// access respectively.
void QueryServiceStatusInto(WinApi::SC_HANDLE service, Framework::HostService::ServiceInfo& info);
void QueryServiceConfigInto(WinApi::SC_HANDLE service, Framework::HostService::ServiceInfo& info);

}  // namespace Framework::HostServiceWin
