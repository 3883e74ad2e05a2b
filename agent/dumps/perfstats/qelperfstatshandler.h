#pragma once

#include <cstdint>
#include <mutex>

#include "agent/dumps/perfstats/perfstatssampler.h"
#include "framework/host/ihostopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace Qel::SysInsights {

// Publishes the host's and the agent's performance records to the dumps endpoint.
// Shared by the main loop and the dump command; one publication at a time.
class QelPerfStatsHandler {
public:
    QelPerfStatsHandler(Framework::Host::IHostOpsInterface& hostOps,
                        Framework::HostProcess::IProcOpsInterface& procOps,
                        Qel::WebServices::QelWebServices& webServices);

    // Unless forced, publishes only when more than 599 seconds passed since the last
    // attempt, or the clock went back behind it. Sampling failures are dropped and a
    // failed sample is tried again at the next call; a failed post is dropped unless
    // forced, when it reaches the caller.
    void PublishPerfStats(bool forced);

private:
    std::recursive_mutex mutex;
    Framework::Host::IHostOpsInterface& hostOps;
    QelApp::SysInsights::PerfStatsSampler sampler;
    Qel::WebServices::QelWebServices& webServices;
    std::int64_t lastPublication = 0;
};

}  // namespace Qel::SysInsights
