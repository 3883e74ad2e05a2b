/*
 * Keeps a trust manager's answer cache and pending set, and runs its fetch thread. RequestTrust
 * queues a fingerprint that is neither cached nor pending, and wakes the thread. Each
 * TrustFetchPass takes the whole pending set and hands it to FetchTrust, which asks the service
 * ops one batch at a time. It stores answers whose category is new or changed, and passes those
 * changes to a copy of the observer list. A failed pass puts back what went unanswered and sets a
 * back-off. The destructor sets stopping under the pending lock, so a waiting pass wakes and the
 * thread can be awaited.
 */
#include "agent/process/trust/trustmgr.h"

#include <algorithm>
#include <string>
#include <utility>

#include "framework_app/appmanager/workerthread.h"

namespace Qel::Trust {

namespace {

// The longest single wait in a pass, so stopping and new requests are looked at at least this
// often.
constexpr auto kWaitSlice = std::chrono::seconds(2);
// The cap of the doubling retry delay: from the default 5 s, the waits go 5, 10, 20, 40, 80, 160,
// then 300 s.
constexpr auto kLongestRetryDelay = std::chrono::minutes(5);

}  // namespace

TrustMgr::TrustMgr(App::Utils::AppManager& manager, TrustMgrServiceOpsInterface& ops,
                   std::chrono::milliseconds firstDelay)
    : appManager(manager), serviceOps(ops), firstRetryDelay(firstDelay), retryDelay(firstDelay) {
    App::Utils::WorkerThreadSpec spec{"Trust Mgr New Fingerprints Trust Fetch Handler",
                                      "Trust manager new fingerprints trust fetch handler."};
    spec.waitsInPass = true;
    spec.stopRequested = [this] { return stopping.load(); };
    fetchThreadExited = App::Utils::StartWorkerThread(
        appManager, std::move(spec), [this] { return TrustFetchPass(); },
        App::Utils::MakeRealWorkerClock());
}

TrustMgr::~TrustMgr() {
    {
        std::lock_guard lock(pendingMutex);
        // Set under pendingMutex so a pass between its stopping check and its wait cannot miss the
        // notify below.
        stopping = true;
    }
    pendingCv.notify_all();
    // Blocks until the fetch thread has left, so no pass touches members while they are destroyed.
    App::Utils::WaitForWorkerExit(fetchThreadExited);
}

QelApp::Trust::TrustInfoPtr TrustMgr::GetCachedTrust(
    const Framework::Crypto::Fingerprint& fingerprint) {
    std::lock_guard lock(cacheMutex);
    auto it = cache.find(fingerprint);
    // A fingerprint that is still pending, or was never answered, gives nullptr.
    return it == cache.end() ? nullptr : it->second;
}

void TrustMgr::RequestTrust(const Framework::Crypto::Fingerprint& fingerprint) {
    {
        std::lock_guard lock(cacheMutex);
        // A cached fingerprint is never queued again; RefreshCachedTrust is the way to ask again.
        // The two checks take their locks one after the other, so a fingerprint answered between
        // them is queued and fetched once more.
        if (cache.count(fingerprint) != 0) return;
    }
    {
        std::lock_guard lock(pendingMutex);
        // Already pending: a second request neither adds an entry nor wakes the thread.
        if (!pending.insert(fingerprint).second) return;
    }
    pendingCv.notify_one();
}

void TrustMgr::AddTrustObserver(TrustObserverInterface& observer) {
    std::lock_guard lock(observersMutex);
    // Observers are held as raw pointers, and this code never removes them, so each must outlive
    // the manager's fetches.
    observers.push_back(&observer);
}

void TrustMgr::RefreshCachedTrust(App::Utils::AppManager& manager,
                                  const std::set<QelApp::Trust::RiskCategory>& categories) {
    QelApp::Trust::FingerprintSet fingerprints;
    {
        std::lock_guard lock(cacheMutex);
        // Collected under the lock and fetched after it, so lookups are not held up by the network
        // exchange.
        for (const auto& [fingerprint, info] : cache) {
            // info is never null here, because FetchTrust skips null answers before caching.
            if (categories.count(static_cast<QelApp::Trust::RiskCategory>(info->category)) != 0) {
                fingerprints.insert(fingerprint);
            }
        }
    }
    if (!fingerprints.empty()) FetchTrust(fingerprints, manager);
}

bool TrustMgr::KeepRunning(App::Utils::AppManager& manager) {
    return manager.RunningFlag().load() && !stopping.load();
}

void TrustMgr::FetchTrust(QelApp::Trust::FingerprintSet& fingerprints,
                          App::Utils::AppManager& manager) {
    while (true) {
        // Checked before each batch, so a stop ends a long fetch between batches, with the
        // unfetched fingerprints still in the set.
        if (!KeepRunning(manager)) throw App::Utils::AppExitRequestException();
        QelApp::Trust::FingerprintSet batch;
        while (!fingerprints.empty() && batch.size() < kBatchSize) {
            // extract moves each node out of the set; a set of 450 gives batches of 200, 200 and
            // 50.
            batch.insert(fingerprints.extract(fingerprints.begin()));
        }
        if (batch.empty()) return;

        QelApp::Trust::TrustMap answers;
        try {
            serviceOps.FetchTrust(batch, answers);
        } catch (...) {
            // Puts the batch back before rethrowing, so the caller's set holds every fingerprint
            // not yet answered.
            fingerprints.merge(batch);
            throw;
        }

        QelApp::Trust::TrustMap changes;
        {
            std::lock_guard lock(cacheMutex);
            for (auto& [fingerprint, info] : answers) {
                // A null answer is not cached, so that fingerprint gets no category from this
                // fetch.
                if (!info) continue;
                auto it = cache.find(fingerprint);
                // An unchanged category keeps the cached record and does not reach observers.
                if (it != cache.end() && it->second->category == info->category) continue;
                cache[fingerprint] = info;
                changes[fingerprint] = info;
            }
        }
        if (changes.empty()) continue;
        std::vector<TrustObserverInterface*> listeners;
        {
            std::lock_guard lock(observersMutex);
            // A copy, so observers run with no lock held and may themselves call AddTrustObserver.
            listeners = observers;
        }
        for (auto* observer : listeners) observer->OnTrustUpdate(changes);
    }
}

std::optional<std::chrono::seconds> TrustMgr::TrustFetchPass() {
    QelApp::Trust::FingerprintSet taken;
    {
        std::unique_lock lock(pendingMutex);
        // On a stop the pass takes nothing; the pending fingerprints go with the manager.
        if (stopping) return App::Utils::kNextPassAfterPeriod;
        const auto now = std::chrono::steady_clock::now();
        // retryAt starts at the clock's epoch, so before the first failure this is never true.
        if (now < retryAt) {
            // Backing off after a failed request; new requests wait with the rest.
            pendingCv.wait_for(
                lock, std::min<std::chrono::steady_clock::duration>(retryAt - now, kWaitSlice));
            return App::Utils::kNextPassAfterPeriod;
        }
        // One wait of at most 2 s; if it times out or wakes spuriously with nothing pending, the
        // pass ends with an empty set.
        if (pending.empty()) pendingCv.wait_for(lock, kWaitSlice);
        if (stopping) return App::Utils::kNextPassAfterPeriod;
        // Takes the whole set at once, so requests made during the fetch collect in a fresh set
        // for the next pass.
        taken.swap(pending);
    }
    if (taken.empty()) return App::Utils::kNextPassAfterPeriod;
    try {
        FetchTrust(taken, appManager);
        // Only a fully answered pass resets the back-off to its first delay.
        retryDelay = firstRetryDelay;
    } catch (...) {
        // Nothing answered is lost: it waits in the pending set for the retry.
        {
            std::lock_guard lock(pendingMutex);
            // This also catches AppExitRequestException, so a stop during a fetch leaves the
            // unanswered fingerprints pending.
            pending.merge(taken);
        }
        // The current delay is used before it doubles: with 5 s, successive failures wait 5, 10,
        // 20 s and so on, up to 300 s.
        retryAt = std::chrono::steady_clock::now() + retryDelay;
        retryDelay = std::min<std::chrono::milliseconds>(
            retryDelay * 2,
            std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetryDelay));
    }
    return App::Utils::kNextPassAfterPeriod;
}

}  // namespace Qel::Trust
