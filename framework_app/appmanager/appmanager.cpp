/*
 * Stop signalling and thread bookkeeping for the app. AppStopEvent is a per-party flag whose
 * RequestStop also wakes that party's waiter. AppManager keeps the running flag that
 * RequestAppExit and FailRun clear, the condition WaitForStop sleeps on, the stop events
 * SignalStopAll fires, and a map of registered threads keyed by generated UUIDs.
 */
#include "framework_app/appmanager/appmanager.h"

#include <cassert>

#include "framework/crypto/icryptoopsinterface.h"

namespace App::Utils {

void AppStopEvent::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Without a waiter only the flag is set, and the party learns of it through IsStopRequested.
    if (waiter_ != nullptr) {
        // Notifying under the waiter's mutex: a waiter that tests the flag under
        // that mutex before sleeping cannot miss the wake-up.
        std::lock_guard lock(waiter_->mutex);
        waiter_->cv.notify_all();
    }
}

bool AppStopEvent::IsStopRequested() {
    std::lock_guard lock(mutex_);
    return stop_;
}

AppManager::AppManager(Framework::Crypto::ICryptoOpsInterface* cryptoOps) : cryptoOps_(cryptoOps) {}

void AppManager::FailRun() {
    {
        std::lock_guard lock(endMutex_);
        // exchange returns the earlier value, so only a FailRun that clears a still-set flag
        // records failure; after an earlier exit request runFailed_ stays false.
        if (running_.exchange(false)) runFailed_ = true;
    }
    WakeStopWaiters();
}

bool AppManager::RunFailed() {
    std::lock_guard lock(endMutex_);
    return runFailed_;
}

void AppManager::WakeStopWaiters() {
    // Notified under the waiters' mutex: one that tested the flag cannot miss it.
    std::lock_guard lock(stopMutex_);
    stopWake_.notify_all();
}

bool AppManager::WaitForStop(std::chrono::milliseconds limit) {
    std::unique_lock lock(stopMutex_);
    // True at once when the flag is already cleared; false when limit passes with the flag still
    // set.
    return stopWake_.wait_for(lock, limit, [this] { return !running_.load(); });
}

void AppManager::AddStopEvent(AppStopEvent* event) {
    std::lock_guard lock(mutex_);
    stopEvents_.push_back(event);
}

std::string AppManager::RegisterThread(const std::string& name, const std::string& description) {
    // The UUID is generated before the lock is taken, keeping the crypto call outside it.
    std::string id = cryptoOps_->GenerateUuid();
    std::lock_guard lock(mutex_);
    const bool inserted = threads_.emplace(id, ThreadEntry{name, description, false}).second;
    assert(inserted && "duplicate thread id");
    (void)inserted;
    return id;
}

void AppManager::MarkThreadExited(const std::string& threadId) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(threadId);
    assert(it != threads_.end() && "unknown thread id");
    // In builds without asserts an unknown id is ignored.
    if (it != threads_.end()) {
        it->second.exited = true;
    }
}

bool AppManager::AllThreadsExited(std::set<std::string>& notExited) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : threads_) {
        if (!entry.exited) {
            notExited.insert(entry.name);
            return false;
        }
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> AppManager::RegisteredThreads() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> registered;
    for (const auto& [id, entry] : threads_) registered.emplace_back(entry.name, entry.description);
    return registered;
}

void AppManager::SignalStopAll() {
    std::lock_guard lock(mutex_);
    // The events are not owned here; each must stay alive while it is registered.
    for (auto* event : stopEvents_) {
        event->RequestStop();
    }
}

}  // namespace App::Utils
