#include "filelook.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace WinApi::FileLook {

namespace {

// Helpers alive at once, answering or not: a bound on threads whatever the callers do.
constexpr int kMaxRunning = 64;

struct Pending {
    std::mutex mutex;
    std::unordered_map<std::string, int> stuckKeys;  // looks given up on, not answered yet
    int stuck = 0;
    int running = 0;
};

Pending& ThePending() {
    static auto* pending = new Pending;  // outlives every helper
    return *pending;
}

struct Look {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    bool givenUp = false;
};

void Unstick(Pending& pending, const std::string& key) {
    auto it = pending.stuckKeys.find(key);
    if (it != pending.stuckKeys.end() && --it->second <= 0) pending.stuckKeys.erase(it);
    --pending.stuck;
}

}  // namespace

bool RunBounded(const std::string& key, std::function<void()> work) {
    auto& pending = ThePending();
    {
        std::lock_guard lock(pending.mutex);
        if (pending.stuck >= kMaxStuck || pending.running >= kMaxRunning ||
            pending.stuckKeys.count(key) != 0) {
            return false;
        }
        ++pending.running;
    }
    auto look = std::make_shared<Look>();
    try {
        std::thread([look, key, work = std::move(work)] {
            ::pthread_setname_np(::pthread_self(), "qel-file-look");
            work();
            bool givenUp = false;
            {
                std::lock_guard lock(look->mutex);
                look->answered = true;
                givenUp = look->givenUp;
            }
            look->done.notify_all();
            auto& pending = ThePending();
            std::lock_guard lock(pending.mutex);
            if (givenUp) Unstick(pending, key);
            --pending.running;
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(pending.mutex);
        --pending.running;
        return false;
    }
    std::unique_lock lock(look->mutex);
    if (look->done.wait_for(lock, kLookWait, [&] { return look->answered; })) return true;
    // Until it answers, the key's looks fail at once.
    look->givenUp = true;
    std::lock_guard pendingLock(pending.mutex);
    ++pending.stuckKeys[key];
    ++pending.stuck;
    return false;
}

int StuckLooks() {
    auto& pending = ThePending();
    std::lock_guard lock(pending.mutex);
    return pending.stuck;
}

}  // namespace WinApi::FileLook
