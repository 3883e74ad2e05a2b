/*
 * Samples the cumulative processor times and memory figures of the host and of one process, and
 * turns consecutive samples into percentages. TakePerfSnapshot appends a sample and links it by id
 * to the newest one taken. ComputePerfStats walks the pending samples and compares each with the
 * one before it, starting from the baseline left by the last TrimPerfSamples. That trim keeps only
 * the last sample as the new baseline and clears the list. Samples are shared pointers to const,
 * so the baseline outlives the cleared list.
 */
#include "agent/dumps/perfstats/perfstatssampler.h"

#include <string>

namespace QelApp::SysInsights {

namespace {

// A counter that went back (the host's idle figure may) counts as no time passed.
std::uint64_t Advance(std::uint64_t now, std::uint64_t before) {
    // For example, now 100 and before 120 give 0 instead of a huge unsigned difference.
    return now > before ? now - before : 0;
}

}  // namespace

PerfStatsSampler::PerfStatsSampler(Framework::Host::IHostOpsInterface& hostOps,
                                   Framework::HostProcess::IProcOpsInterface& procOps,
                                   std::int64_t pid)
    : hostOps(hostOps), procOps(procOps), pid(pid) {}

void PerfStatsSampler::TakePerfSnapshot() {
    // Every query fills a fresh sample first. It reaches samples and newest only after all queries
    // succeed, so a throw leaves the state as it was.
    auto sample = std::make_shared<PerfStatCounters>();
    sample->hostCpu = hostOps.GetHostCpuTimes();
    const auto times = procOps.GetProcessCpuTimes(pid);
    sample->agentKernelTime = times.kernelTime;
    sample->agentUserTime = times.userTime;
    sample->agentStartTime = times.creationTime;
    sample->agentMemory = procOps.GetProcessMemory(pid);
    sample->hostMemory = hostOps.GetHostMemoryStats();
    const auto uptime = hostOps.GetUptimeInfo();
    // A non-positive uptime is stored as 0 so the unsigned field never receives a negative value.
    sample->uptime =
        uptime.uptimeSeconds > 0 ? static_cast<std::uint64_t>(uptime.uptimeSeconds) : 0;
    sample->bootTime = uptime.bootTime;
    sample->sampleTime = hostOps.GetCurrentUnixTime();
    // previousId links to the newest sample ever taken, even one already trimmed, so ids chain
    // across publications.
    if (newest) sample->previousId = newest->id;
    // The id is the sample time in seconds, so two samples taken within the same second get equal
    // ids.
    sample->id = std::to_string(sample->sampleTime);
    samples.push_back(sample);
    newest = std::move(sample);
}

void PerfStatsSampler::ComputePerfStats(std::vector<HostPerfStats>& host,
                                        std::vector<AgentPerfStats>& agent) const {
    // Comparison starts from the baseline. Without one, before the first trim, the first sample
    // gets neither cpu figures nor a previousId.
    const PerfStatCounters* previous = baseline.get();
    for (const auto& sample : samples) {
        HostPerfStats hostStats;
        hostStats.memory = sample->hostMemory;
        hostStats.uptime = sample->uptime;
        hostStats.bootTime = sample->bootTime;
        hostStats.sampleTime = sample->sampleTime;
        hostStats.id = sample->id;
        AgentPerfStats agentStats;
        agentStats.memory = sample->agentMemory;
        agentStats.sampleTime = sample->sampleTime;
        agentStats.id = sample->id;
        if (previous != nullptr) {
            hostStats.previousId = previous->id;
            agentStats.previousId = previous->id;
            const std::uint64_t idle = Advance(sample->hostCpu.idle, previous->hostCpu.idle);
            const std::uint64_t kernel = Advance(sample->hostCpu.kernel, previous->hostCpu.kernel);
            const std::uint64_t user = Advance(sample->hostCpu.user, previous->hostCpu.user);
            // The three host deltas together are the processor time of the period, and that sum is
            // the denominator of every share, host and agent alike.
            const std::uint64_t total = idle + kernel + user;
            // Without processor time in the period every share is undefined.
            if (total > 0) {
                const double scale = 100.0 / static_cast<double>(total);
                CpuPercents hostCpu;
                hostCpu.idle = static_cast<float>(static_cast<double>(idle) * scale);
                hostCpu.user = static_cast<float>(static_cast<double>(user) * scale);
                // Kernel is the remainder, so the three host shares always add up to 100 despite
                // rounding. Idle 600, user 300 and kernel 100 of 1000 give 60, 30 and 10.
                hostCpu.kernel = 100.0f - (hostCpu.idle + hostCpu.user);
                hostStats.cpu = hostCpu;
                CpuPercents agentCpu;
                // Agent times are scaled by the host total, so they are shares of all processors
                // together: agent kernel 50 of a host total of 1000 gives 5. Host and agent times
                // must be in the same unit for this to hold.
                agentCpu.kernel =
                    static_cast<float>(static_cast<double>(Advance(sample->agentKernelTime,
                                                                   previous->agentKernelTime)) *
                                       scale);
                agentCpu.user = static_cast<float>(
                    static_cast<double>(Advance(sample->agentUserTime, previous->agentUserTime)) *
                    scale);
                agentStats.cpu = agentCpu;
            }
        }
        host.push_back(std::move(hostStats));
        agent.push_back(std::move(agentStats));
        // Each sample becomes the predecessor of the next one in the list.
        previous = sample.get();
    }
}

void PerfStatsSampler::TrimPerfSamples() {
    // With no pending samples the baseline is cleared, so the next computation starts without a
    // predecessor.
    baseline = samples.empty() ? nullptr : samples.back();
    samples.clear();
}

}  // namespace QelApp::SysInsights
