/*
 * Declares the Windows implementation of the host-query interface, with one override for each
 * query: host and computer names, environment variables, time zone, OS vendor, family and details,
 * a host flag, hardware, CPU times, memory, uptime and the current Unix time. It also declares
 * MakeHostOps, a factory that returns the interface as a shared pointer.
 */
#pragma once

#include <memory>

#include "framework/host/ihostopsinterface.h"

namespace Framework::HostWin {

// Host operations over the Windows calls. No members: every call reads the system anew.
class WinHostOps : public Framework::Host::IHostOpsInterface {
public:
    std::string GetHostName() override;
    std::string GetEnvVariable(const std::string& name) override;
    std::string GetTimeZoneInfo() override;
    std::string GetComputerNameString() override;
    std::string GetOsVendor() override;
    std::string GetOsFamily() override;
    bool GetHostFlag() override;
    std::uint64_t GetUptimeSeconds() override;
    Framework::Host::OsInfo GetOsInfo() override;
    Framework::Host::HardwareInfo GetHardwareInfo() override;
    Framework::Host::HostCpuTimes GetHostCpuTimes() override;
    Framework::Host::HostMemoryStats GetHostMemoryStats() override;
    Framework::Host::UptimeInfo GetUptimeInfo() override;
    std::int64_t GetCurrentUnixTime() override;
};

std::shared_ptr<Framework::Host::IHostOpsInterface> MakeHostOps();

}  // namespace Framework::HostWin
