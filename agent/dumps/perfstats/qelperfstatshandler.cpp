/*
 * Decides when to publish performance records. It drives the sampler through snapshot,
 * computation, posting and trim under one lock, so concurrent callers never interleave these
 * steps.
 */
#include "agent/dumps/perfstats/qelperfstatshandler.h"

#include <Poco/JSON/Array.h>

#include <exception>
#include <vector>

#include "agent/dumps/perfstats/perfstatsjson.h"

namespace Qel::SysInsights {

QelPerfStatsHandler::QelPerfStatsHandler(Framework::Host::IHostOpsInterface& hostOps,
                                         Framework::HostProcess::IProcOpsInterface& procOps,
                                         Qel::WebServices::QelWebServices& webServices)
    : hostOps(hostOps), sampler(hostOps, procOps, -1), webServices(webServices) {}

void QelPerfStatsHandler::PublishPerfStats(bool forced) {
    std::lock_guard lock(mutex);
    const std::int64_t now = hostOps.GetCurrentUnixTime();
    // With lastPublication still 0, the first call is due. A clock set back before the last
    // publication also makes a call due, so publishing never stalls on a negative difference.
    const bool due = now - lastPublication > 599 || now < lastPublication;
    if (!forced && !due) return;
    // A failed snapshot is ignored, and samples that are already pending can still be published.
    try {
        sampler.TakePerfSnapshot();
    } catch (const std::exception&) {
    }
    std::vector<QelApp::SysInsights::HostPerfStats> host;
    std::vector<QelApp::SysInsights::AgentPerfStats> agent;
    sampler.ComputePerfStats(host, agent);
    if (host.empty() && agent.empty()) return;
    std::exception_ptr postFailure;
    try {
        Poco::JSON::Array records;
        QelApp::SysInsights::PerfStatsToJson(host, agent, records);
        webServices.PostDumps(records);
    } catch (const std::exception&) {
        if (forced) postFailure = std::current_exception();
    }
    // The time update and the trim happen even after a failed post, so those samples are dropped
    // rather than sent again.
    lastPublication = now;
    sampler.TrimPerfSamples();
    // The failure is rethrown only after the trim, so a forced caller sees it with the sampler
    // already moved on.
    if (postFailure) std::rethrow_exception(postFailure);
}

}  // namespace Qel::SysInsights
