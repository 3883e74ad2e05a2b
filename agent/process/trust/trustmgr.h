#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "agent/process/trust/trustinfo.h"
#include "agent/process/trust/trustmgrserviceopsinterface.h"
#include "agent/process/trust/trustobserverinterface.h"
#include "framework_app/appmanager/appmanager.h"

namespace Qel::Trust {

// Knows the server's trust category of process-image fingerprints: a cache
// that only grows, and a pending set that the "Trust Mgr New Fingerprints
// Trust Fetch Handler" thread fetches in batches of at most 200. A fetch that
// fails puts its fingerprints back into the pending set and is retried after a
// delay that doubles with each failure, up to five minutes.
class TrustMgr {
public:
    static constexpr std::size_t kBatchSize = 200;

    TrustMgr(App::Utils::AppManager& appManager, TrustMgrServiceOpsInterface& serviceOps,
             std::chrono::milliseconds firstRetryDelay = std::chrono::seconds(5));
    // Stops the fetch thread and waits until it has left.
    ~TrustMgr();
    TrustMgr(const TrustMgr&) = delete;
    TrustMgr& operator=(const TrustMgr&) = delete;

    QelApp::Trust::TrustInfoPtr GetCachedTrust(const Framework::Crypto::Fingerprint& fingerprint);
    // Queues an uncached fingerprint for the fetch thread.
    void RequestTrust(const Framework::Crypto::Fingerprint& fingerprint);
    void AddTrustObserver(TrustObserverInterface& observer);
    // Fetches again every cached fingerprint of those categories; throws on failure.
    void RefreshCachedTrust(App::Utils::AppManager& appManager,
                            const std::set<QelApp::Trust::RiskCategory>& categories);
    // Fetches the set in batches, in set order. Answered batches leave the set;
    // on a failure the set holds every fingerprint not yet answered and the
    // failure is thrown (App::Utils::AppExitRequestException once the agent stops
    // or the manager is being destroyed). The running flag read is appManager's.
    void FetchTrust(QelApp::Trust::FingerprintSet& fingerprints,
                    App::Utils::AppManager& appManager);

private:
    // One pass of the fetch thread: waits at most 2 seconds for pending
    // fingerprints (or for the end of a back-off), then fetches them.
    std::optional<std::chrono::seconds> TrustFetchPass();
    bool KeepRunning(App::Utils::AppManager& appManager);

    App::Utils::AppManager& appManager;
    TrustMgrServiceOpsInterface& serviceOps;
    const std::chrono::milliseconds firstRetryDelay;

    std::recursive_mutex cacheMutex;
    QelApp::Trust::TrustMap cache;

    std::mutex pendingMutex;
    std::condition_variable pendingCv;
    QelApp::Trust::FingerprintSet pending;
    std::atomic<bool> stopping{false};
    // Fetch thread only.
    std::chrono::milliseconds retryDelay;
    std::chrono::steady_clock::time_point retryAt{};

    std::recursive_mutex observersMutex;
    std::vector<TrustObserverInterface*> observers;

    std::shared_ptr<const std::atomic<bool>> fetchThreadExited;
};

}  // namespace Qel::Trust
