#include "framework_app/appmanager/workerthread.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "framework_app/appmanager/appmanager.h"

namespace App::Utils {

namespace {

class RealWorkerClock : public WorkerClock {
public:
    void WaitSlice(AppManager& manager, std::chrono::milliseconds slice) override {
        manager.WaitForStop(slice);
    }
    void Sleep(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

// Marks the registered thread's exit when the loop is left, however it is left.
class ExitMark {
public:
    ExitMark(AppManager& manager, std::string id) : manager(manager), id(std::move(id)) {}
    ~ExitMark() {
        try {
            manager.MarkThreadExited(id);
        } catch (...) {
        }
    }
    ExitMark(const ExitMark&) = delete;
    ExitMark& operator=(const ExitMark&) = delete;

private:
    AppManager& manager;
    std::string id;
};

}  // namespace

std::shared_ptr<WorkerClock> MakeRealWorkerClock() {
    return std::make_shared<RealWorkerClock>();
}

int SlicesOf(std::chrono::seconds wait) {
    const auto slices = std::chrono::duration_cast<std::chrono::seconds>(kWaitSlice).count();
    return static_cast<int>(std::max<std::int64_t>(1, wait.count() / slices));
}

namespace {

void RunRegisteredLoop(AppManager& manager, const std::string& id, const WorkerThreadSpec& spec,
                       const WorkerPass& pass, WorkerClock& clock) {
    ExitMark mark(manager, id);
    const auto& running = manager.RunningFlag();
    const auto keepRunning = [&] {
        return running.load() && !(spec.stopRequested && spec.stopRequested());
    };
    while (keepRunning()) {
        std::optional<std::chrono::seconds> wait = spec.period;
        try {
            const auto next = pass();
            wait = next ? next : (spec.waitsInPass ? std::nullopt : wait);
        } catch (...) {
            // The work logs its own failures; the loop goes on after its normal wait.
        }
        if (spec.singlePass) break;
        if (!wait) continue;
        for (int slice = SlicesOf(*wait); slice > 0 && keepRunning(); --slice) {
            clock.WaitSlice(manager, kWaitSlice);
        }
    }
}

// Unregistered, a thread would be invisible to the exit sequence: it does not run.
std::optional<std::string> TryRegister(AppManager& manager, const WorkerThreadSpec& spec) {
    try {
        return manager.RegisterThread(spec.name, spec.description);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool RunWorkerLoop(AppManager& manager, const WorkerThreadSpec& spec, const WorkerPass& pass,
                   WorkerClock& clock) {
    const auto id = TryRegister(manager, spec);
    if (!id) return false;
    RunRegisteredLoop(manager, *id, spec, pass, clock);
    return true;
}

std::shared_ptr<const std::atomic<bool>> StartWorkerThread(AppManager& manager,
                                                           WorkerThreadSpec spec, WorkerPass pass,
                                                           std::shared_ptr<WorkerClock> clock) {
    // Registered here, so the thread is known to the exit sequence from its start and
    // the new thread itself never needs the crypto library for its id.
    const auto id = TryRegister(manager, spec);
    auto exited = std::make_shared<std::atomic<bool>>(!id);
    if (!id) return exited;
    try {
        std::thread([&manager, id = *id, spec = std::move(spec), pass = std::move(pass),
                     clock = std::move(clock), exited]() noexcept {
            try {
                RunRegisteredLoop(manager, id, spec, pass, *clock);
            } catch (...) {
            }
            exited->store(true);
            exited->notify_all();
        }).detach();
    } catch (...) {
        manager.MarkThreadExited(*id);
        throw;
    }
    return exited;
}

void WaitForWorkerExit(const std::shared_ptr<const std::atomic<bool>>& exited) {
    if (exited) exited->wait(false);
}

}  // namespace App::Utils
