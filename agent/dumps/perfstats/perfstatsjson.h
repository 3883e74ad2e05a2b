#pragma once

#include <Poco/JSON/Array.h>

#include <vector>

#include "agent/dumps/perfstats/perfstatcounters.h"

namespace QelApp::SysInsights {

// Appends one "PERF-STATS-HOST" record per host entry, then one "PERF-STATS-LUMIVANE"
// record per agent entry.
void PerfStatsToJson(const std::vector<HostPerfStats>& host,
                     const std::vector<AgentPerfStats>& agent, Poco::JSON::Array& records);

}  // namespace QelApp::SysInsights
