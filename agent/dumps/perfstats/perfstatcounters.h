#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/host/ihostopsinterface.h"
#include "framework/process/iprocopsinterface.h"

namespace QelApp::SysInsights {

// One sample of the host's and the agent's figures.
struct PerfStatCounters {
    Framework::Host::HostCpuTimes hostCpu;
    std::uint64_t agentKernelTime = 0;  // milliseconds
    std::uint64_t agentUserTime = 0;
    std::int64_t agentStartTime = 0;  // Unix seconds
    Framework::Host::HostMemoryStats hostMemory;
    Framework::HostProcess::ProcessMemoryCounters agentMemory;
    std::uint64_t uptime = 0;    // seconds since boot
    std::int64_t bootTime = -1;  // Unix seconds
    std::int64_t sampleTime = 0;
    std::string previousId;
    std::string id;  // the sample time as decimal text
};

// Shares of all processors together over the period between two samples.
struct CpuPercents {
    float kernel = 0;
    float user = 0;
    float idle = 0;
};

struct HostPerfStats {
    // Absent without a previous sample, or when no processor time passed since it.
    std::optional<CpuPercents> cpu;
    Framework::Host::HostMemoryStats memory;
    std::uint64_t uptime = 0;
    std::int64_t bootTime = -1;
    std::int64_t sampleTime = 0;
    std::string previousId;
    std::string id;
};

struct AgentPerfStats {
    std::optional<CpuPercents> cpu;  // idle unused
    Framework::HostProcess::ProcessMemoryCounters memory;
    std::int64_t sampleTime = 0;
    std::string previousId;
    std::string id;
};

}  // namespace QelApp::SysInsights
