/*
 * Runs a cached-trust refresh for a group of categories once its period has passed since that
 * group's last refresh; each group keeps its own timestamp.
 */
#include "agent/process/trust/trustrefresh.h"

#include <chrono>
#include <utility>

namespace Qel::Trust {

TrustRefresher::TrustRefresher(TrustMgr& manager, App::Utils::AppManager& app, Clock now)
    : trustMgr(manager), appManager(app), clock(std::move(now)) {}

void TrustRefresher::RefreshTrustFrequent() {
    Refresh(lastFrequent, 300, {QelApp::Trust::kRiskNew, QelApp::Trust::kRiskUnknown});
}

void TrustRefresher::RefreshTrustHourly() {
    Refresh(lastHourly, 3600,
            {QelApp::Trust::kRiskGood, QelApp::Trust::kRiskHigh, QelApp::Trust::kRiskMedium,
             QelApp::Trust::kRiskLow});
}

void TrustRefresher::Refresh(std::int64_t& last, std::int64_t period,
                             const std::set<QelApp::Trust::RiskCategory>& categories) {
    // 1000 s after both last ran, the frequent group (period 300) runs again, while the hourly
    // group waits until 3600 s have passed.
    if (clock() - last < period) return;
    try {
        trustMgr.RefreshCachedTrust(appManager, categories);
    } catch (...) {
        // Answered batches stay applied; the rest waits for the next period.
    }
    // Read after the refresh, so the next period counts from the end of this refresh.
    last = clock();
}

}  // namespace Qel::Trust
