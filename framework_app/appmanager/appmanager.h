#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Framework::Crypto {
class ICryptoOpsInterface;
}

namespace App::Utils {

class AppExitRequestException : public std::runtime_error {
public:
    AppExitRequestException() : std::runtime_error("App exit requested") {}
};

// A waiting party: the mutex and condition variable it sleeps on.
struct AppStopWaiter {
    std::mutex mutex;
    std::condition_variable cv;
};

class AppStopEvent {
public:
    explicit AppStopEvent(AppStopWaiter* waiter) : waiter_(waiter) {}
    void RequestStop();
    bool IsStopRequested();

private:
    AppStopWaiter* waiter_;
    bool stop_ = false;
    std::mutex mutex_;
};

class AppManager {
public:
    explicit AppManager(Framework::Crypto::ICryptoOpsInterface* cryptoOps);

    // Read by every worker loop without a lock.
    std::atomic<bool>& RunningFlag() { return running_; }
    bool IsStopRequested() const { return !running_.load(); }
    // Clears the running flag; it is never set again. Wakes every WaitForStop.
    void RequestAppExit() {
        ClearRunningFlag();
        WakeStopWaiters();
    }
    // The two halves: waits that are not woken see the cleared flag at their end.
    void ClearRunningFlag() { running_.exchange(false); }
    void WakeStopWaiters();
    // A FATAL failure on any thread that ends the run: clears the flag as RequestAppExit
    // does and, when the flag was still set, records that the run failed.
    void FailRun();
    // Whether the run was ended by FailRun (not by a stop that came first).
    bool RunFailed();

    // Waits up to `limit`, less once RequestAppExit has cleared the flag; true when
    // the flag is cleared. A flag cleared by a plain store is seen at the end of the wait.
    bool WaitForStop(std::chrono::milliseconds limit);

    void AddStopEvent(AppStopEvent* event);

    std::string RegisterThread(const std::string& name, const std::string& description);
    void MarkThreadExited(const std::string& threadId);
    // When false, adds the name of the first (by id) thread still running, only that one.
    bool AllThreadsExited(std::set<std::string>& notExited);
    // Name and description of every registered thread, in the registry's order of ids.
    std::vector<std::pair<std::string, std::string>> RegisteredThreads();
    void SignalStopAll();

private:
    struct ThreadEntry {
        std::string name;
        std::string description;
        bool exited = false;
    };

    std::atomic<bool> running_{true};
    // Held while FailRun clears the flag: whoever sees the flag cleared by FailRun
    // reads RunFailed true.
    std::mutex endMutex_;
    bool runFailed_ = false;
    std::vector<AppStopEvent*> stopEvents_;
    std::map<std::string, ThreadEntry> threads_;
    std::recursive_mutex mutex_;
    Framework::Crypto::ICryptoOpsInterface* cryptoOps_;
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
};

}  // namespace App::Utils
