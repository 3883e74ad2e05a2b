#pragma once

#include <cstdint>
#include <functional>

#include "agent/process/trust/trustmgr.h"

namespace Qel::Trust {

// The timed refreshes of the cached trust that the "Trust Mgr" thread runs
// every 2 seconds: "New" and "Unknown" once 300 seconds have passed since the
// last such refresh, the four risk categories once 3600 seconds have. Both
// start at 0, so both run on the first pass; a failed refresh counts as done.
class TrustRefresher {
public:
    // clock: the system time in whole Unix seconds.
    using Clock = std::function<std::int64_t()>;

    TrustRefresher(TrustMgr& trustMgr, App::Utils::AppManager& appManager, Clock clock);

    void RefreshTrustFrequent();
    void RefreshTrustHourly();

private:
    void Refresh(std::int64_t& last, std::int64_t period,
                 const std::set<QelApp::Trust::RiskCategory>& categories);

    TrustMgr& trustMgr;
    App::Utils::AppManager& appManager;
    Clock clock;
    std::int64_t lastFrequent = 0;
    std::int64_t lastHourly = 0;
};

}  // namespace Qel::Trust
