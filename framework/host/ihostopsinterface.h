#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Framework::Host {

// The operating system's description. Every text is UTF-8.
struct OsInfo {
    std::string vendor;
    std::string family;
    std::string distribution;
    std::string arch;
    std::int32_t archId = 2;
    bool isServer = false;
    std::string caption;
    std::string major;
    std::string minor;
    std::string build;
    std::int32_t licenseStatus = 9;  // a key of OsLicenseStatusNames
};

// The hardware's description. Every text is UTF-8.
struct HardwareInfo {
    std::string vendor;
    std::string model;
    std::string serial;
    std::string cpuArch;
    std::string cpuSubType;
    std::string cpuBrand;
    std::string cpuIdentifier;
    std::string cpuManufacturer;
    std::int32_t logicalCores = -1;
    std::int32_t cores = -1;
    std::int32_t microcode = -1;
};

// Milliseconds since the host started, summed over its processors.
struct HostCpuTimes {
    std::uint64_t idle = 0;
    std::uint64_t kernel = 0;  // without the idle time
    std::uint64_t user = 0;
};

// The first eight in bytes.
struct HostMemoryStats {
    std::uint64_t availablePhysical = 0;
    std::uint64_t totalPhysical = 0;
    std::uint64_t commitPeak = 0;
    std::uint64_t commitLimit = 0;
    std::uint64_t commitTotal = 0;
    std::uint64_t kernelTotal = 0;
    std::uint64_t kernelPaged = 0;
    std::uint64_t kernelNonpaged = 0;
    std::uint64_t processCount = 0;
    std::uint64_t threadCount = 0;
    std::uint64_t handleCount = 0;
};

struct UptimeInfo {
    std::int64_t uptimeSeconds = 0;
    std::int64_t bootTime = -1;  // Unix seconds; -1 when the current time could not be read
};

inline const std::map<std::int32_t, std::string> CpuArchitectureNames = {
    {0, "x86"},
    {1, "x64"},
    {2, "Unknown"},
};

// Names of the activation states of OsInfo::licenseStatus; a missing code reads "Unknown".
inline const std::map<std::int32_t, std::string> OsLicenseStatusNames = {
    {0, " "},
    {1, "Licensed"},
    {2, "OOB Grace"},
    {3, "OOT Grace"},
    {4, "Non Genuin Grace"},
    {5, "Notification"},
    {6, "Extended Grace"},
    {7, "Unknown"},
    {8, "Failed to Find"},
    {9, "Not Fetched"},
};

// The product states the activation query accepts, each standing for itself.
inline const std::map<std::int32_t, std::int32_t> OsLicenseProductStates = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6},
};

// Names the host and reads its figures. Texts are UTF-8.
class IHostOpsInterface {
public:
    virtual ~IHostOpsInterface() = default;
    virtual std::string GetHostName() = 0;
    virtual std::string GetEnvVariable(const std::string& name) = 0;
    virtual std::string GetTimeZoneInfo() = 0;
    virtual std::string GetComputerNameString() = 0;
    virtual std::string GetOsVendor() = 0;
    virtual std::string GetOsFamily() = 0;
    virtual bool GetHostFlag() = 0;
    virtual std::uint64_t GetUptimeSeconds() = 0;
    virtual OsInfo GetOsInfo() = 0;
    virtual HardwareInfo GetHardwareInfo() = 0;
    virtual HostCpuTimes GetHostCpuTimes() = 0;
    virtual HostMemoryStats GetHostMemoryStats() = 0;
    virtual UptimeInfo GetUptimeInfo() = 0;
    virtual std::int64_t GetCurrentUnixTime() = 0;
};

}  // namespace Framework::Host
