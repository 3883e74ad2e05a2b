#pragma once

// The one pattern of the agent's worker threads. Use:
//
//   App::Utils::StartWorkerThread(appManager, {"Trust Mgr", "Trust manager thread."},
//                                 [&] { RefreshTrust(); return App::Utils::kNextPassAfterPeriod; },
//                                 Timings().clock);
//
// The thread registers with the application manager's thread registry, runs the pass
// while the running flag is set (swallowing whatever it throws), waits between passes
// in 2-second slices that each test the flag, and marks its exit on every path. A
// thread that cannot register does not run at all.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace App::Utils {

class AppManager;

inline constexpr std::chrono::milliseconds kWaitSlice{2000};

// How workers wait. The real clock's slice ends early when the agent stops; tests
// give a clock that counts instead of waiting real seconds.
class WorkerClock {
public:
    virtual ~WorkerClock() = default;
    // One slice of a worker's wait; returns early once the running flag is cleared.
    virtual void WaitSlice(AppManager& manager, std::chrono::milliseconds slice) = 0;
    // A plain sleep that no stop shortens (the exit sequence's waits).
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<WorkerClock> MakeRealWorkerClock();

struct WorkerThreadSpec {
    std::string name;
    std::string description;
    // The wait after a pass that names none, and after a pass that threw.
    std::chrono::seconds period{2};
    // One pass, then the thread leaves (an initial collection).
    bool singlePass = false;
    // A queue consumer: its pass waits for work itself, at most one slice, so a pass
    // that names no wait is followed by the next at once.
    bool waitsInPass = false;
    // The owning component's own stop (its destruction): the loop leaves as it does
    // on a cleared running flag.
    std::function<bool()> stopRequested{};
};

// One unit of work; returns the wait before the next pass, or kNextPassAfterPeriod.
using WorkerPass = std::function<std::optional<std::chrono::seconds>()>;
inline constexpr std::optional<std::chrono::seconds> kNextPassAfterPeriod = std::nullopt;

// Slices of a wait of `wait`: wait / 2 s, at least one.
int SlicesOf(std::chrono::seconds wait);

// The pattern on the calling thread; returns once the flag is cleared (or after the
// single pass). False when registration failed and nothing ran.
bool RunWorkerLoop(AppManager& manager, const WorkerThreadSpec& spec, const WorkerPass& pass,
                   WorkerClock& clock);

// RunWorkerLoop on a new detached thread, registered before it starts. The flag
// returned is set (and notified) when that thread has left, on every path, and at
// once when registration failed; tests and owners wait on it. A thread that cannot
// be created throws the standard library's system error.
std::shared_ptr<const std::atomic<bool>> StartWorkerThread(AppManager& manager,
                                                           WorkerThreadSpec spec, WorkerPass pass,
                                                           std::shared_ptr<WorkerClock> clock);

// Blocks until the thread behind `exited` has left; the owner of a worker whose pass
// uses the owner calls it, after asking for the stop, before the owner goes away.
void WaitForWorkerExit(const std::shared_ptr<const std::atomic<bool>>& exited);

}  // namespace App::Utils
