#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/dumps/perfstats/perfstatcounters.h"
#include "framework/host/ihostopsinterface.h"
#include "framework/process/iprocopsinterface.h"

namespace QelApp::SysInsights {

// Takes samples of the host and of one process (-1: the calling process) and turns
// them into percentages against the sample before each.
class PerfStatsSampler {
public:
    PerfStatsSampler(Framework::Host::IHostOpsInterface& hostOps,
                     Framework::HostProcess::IProcOpsInterface& procOps, std::int64_t pid = -1);

    // Appends a new sample; a failing query throws and leaves everything unchanged.
    void TakePerfSnapshot();
    // One entry per sample taken since the last trim, compared with the one before it.
    void ComputePerfStats(std::vector<HostPerfStats>& host,
                          std::vector<AgentPerfStats>& agent) const;
    // The last sample becomes the baseline of the next computation.
    void TrimPerfSamples();

private:
    Framework::Host::IHostOpsInterface& hostOps;
    Framework::HostProcess::IProcOpsInterface& procOps;
    std::int64_t pid;
    std::vector<std::shared_ptr<const PerfStatCounters>> samples;
    std::shared_ptr<const PerfStatCounters> newest;
    std::shared_ptr<const PerfStatCounters> baseline;
};

}  // namespace QelApp::SysInsights
