/*
 * Tests the worker loop. RunWorkerLoop registers the thread with AppManager and runs passes.
 * Between passes it waits through a WorkerClock in kWaitSlice steps, which are two seconds in
 * these cases, and it ends on an exit request or on the spec's own stopRequested; it then marks
 * the thread exited. A pass can ask for its next wait, and after a pass that throws the loop waits
 * the spec's period. CountingClock counts slices instead of sleeping, so every wait becomes an
 * exact slice count. StartWorkerThread runs the loop on a new thread and returns a shared flag
 * that is set when it exits.
 */
#include "framework_app/appmanager/workerthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework_app/appmanager/appmanager.h"
#include "framework/crypto/cryptoopsdefault.h"

namespace {

using namespace std::chrono_literals;
using App::Utils::AppManager;
using App::Utils::RunWorkerLoop;
using App::Utils::WorkerThreadSpec;

// Counts slices instead of waiting; runs `onSlice` at each, with its number (from 1).
class CountingClock : public App::Utils::WorkerClock {
public:
    void WaitSlice(AppManager& manager, std::chrono::milliseconds slice) override {
        // Every wait must be cut into slices of exactly kWaitSlice.
        EXPECT_EQ(slice, App::Utils::kWaitSlice);
        const int n = ++slices;
        if (onSlice) onSlice(manager, n);
    }
    void Sleep(std::chrono::milliseconds) override { ++sleeps; }

    int slices = 0;
    int sleeps = 0;
    std::function<void(AppManager&, int)> onSlice;
};

class Worker : public testing::Test {
protected:
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    AppManager manager{crypto.get()};
    CountingClock clock;
};

TEST_F(Worker, WaitsInTwoSecondSlicesAndAfterAFailureThePeriod) {
    struct Case {
        std::chrono::seconds period;
        std::optional<std::chrono::seconds> asked;
        // A wait asked for is rounded up to whole slices with at least one: 2s, 1s and 0s each
        // give one slice, and 60s gives 30.
        int slicesAsked;   // the wait after a pass that went through
        int slicesPeriod;  // the wait after a pass that threw
    };
    const Case cases[] = {
        {60s, std::nullopt, 30, 30},
        {2s, std::nullopt, 1, 1},
        {60s, 2s, 1, 30},
        {60s, 1s, 1, 30},
        {60s, 0s, 1, 30},
        {2s, 60s, 30, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.period.count()) + "/" +
                     std::to_string(c.asked ? c.asked->count() : -1));
        AppManager caseManager(crypto.get());
        CountingClock caseClock;
        // Pass 1 goes through, pass 2 throws, pass 3's wait is cut by a stop after one slice.
        const int stopAt = c.slicesAsked + c.slicesPeriod + 1;
        caseClock.onSlice = [&](AppManager& m, int n) {
            if (n == stopAt) m.RequestAppExit();
        };
        int passes = 0;
        const bool ran = RunWorkerLoop(
            caseManager, {"Policy Mgr", "Policy Mgr thread.", c.period},
            [&]() -> std::optional<std::chrono::seconds> {
                if (++passes == 2) throw std::runtime_error("server down");
                return c.asked;
            },
            caseClock);
        EXPECT_TRUE(ran);
        EXPECT_EQ(passes, 3);
        EXPECT_EQ(caseClock.slices, stopAt);
        std::set<std::string> running;
        // The loop marks its thread exited before returning.
        EXPECT_TRUE(caseManager.AllThreadsExited(running));
    }
}

TEST_F(Worker, AStopDuringAPassOrAWaitLeavesWithoutAnotherPass) {
    int passes = 0;
    clock.onSlice = [](AppManager& m, int n) {
        // The stop comes in slice 5 of the 30-slice wait after pass 1, so the wait ends there and
        // no second pass runs.
        if (n == 5) m.RequestAppExit();
    };
    RunWorkerLoop(
        manager, {"Command Watcher", "Main command watcher thread.", 60s},
        [&] {
            ++passes;
            return App::Utils::kNextPassAfterPeriod;
        },
        clock);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(clock.slices, 5);

    AppManager other(crypto.get());
    CountingClock otherClock;
    // The pass itself requests exit, so the loop leaves before any wait and counts no slice.
    RunWorkerLoop(
        other, {"Trust Mgr", "Trust manager thread."},
        [&] {
            other.RequestAppExit();
            return App::Utils::kNextPassAfterPeriod;
        },
        otherClock);
    EXPECT_EQ(otherClock.slices, 0);
    std::set<std::string> names;
    EXPECT_TRUE(other.AllThreadsExited(names));
}

TEST_F(Worker, ASinglePassThreadLeavesAfterItsPassMarkedAsExited) {
    int passes = 0;
    RunWorkerLoop(
        manager, {"Golden Processes Collector", "Initial Process Collection handler.", 2s, true},
        [&] {
            ++passes;
            throw std::runtime_error("no snapshot");
            // Never reached; it only gives the lambda a return type, since a lambda with nothing
            // but a throw would return void.
            return App::Utils::kNextPassAfterPeriod;
        },
        clock);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(clock.slices, 0);
    std::set<std::string> names;
    EXPECT_TRUE(manager.AllThreadsExited(names));
    EXPECT_TRUE(manager.RunningFlag().load());
}

TEST_F(Worker, AQueueConsumerPassesAgainAtOnceAndWaitsOnlyAfterAFailureOrWhenAsked) {
    int passes = 0;
    WorkerThreadSpec spec{"Process Mgr",
                          "Process manager pending process notification requests thread."};
    // Trace: pass 1 repeats at once; pass 2 throws and waits the default period, one slice; pass 3
    // asks for 6s, three slices; pass 4 repeats at once; pass 5 stops. That is 4 slices in all.
    spec.waitsInPass = true;
    RunWorkerLoop(
        manager, spec,
        [&]() -> std::optional<std::chrono::seconds> {
            switch (++passes) {
                case 2:
                    throw std::runtime_error("sink failed");  // the period: one slice
                case 3:
                    return 6s;  // three slices
                case 5:
                    manager.RequestAppExit();
                    break;
                default:
                    break;
            }
            return App::Utils::kNextPassAfterPeriod;
        },
        clock);
    EXPECT_EQ(passes, 5);
    EXPECT_EQ(clock.slices, 4);
}

TEST_F(Worker, TheOwnersStopEndsTheLoopAndItsWaitWithoutClearingTheFlag) {
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    WorkerThreadSpec spec{"Trust Mgr", "Trust manager thread.", 60s};
    // The owner's predicate is checked along with the manager's stop; it turns true during the
    // first slice.
    spec.stopRequested = [&] { return stop.load(); };
    auto stopping = std::make_shared<CountingClock>();
    stopping->onSlice = [&](AppManager&, int) { stop = true; };
    const auto exited = App::Utils::StartWorkerThread(
        manager, spec,
        [&] {
            ++passes;
            return App::Utils::kNextPassAfterPeriod;
        },
        stopping);
    // Blocks until the worker's exited flag is set.
    App::Utils::WaitForWorkerExit(exited);
    EXPECT_TRUE(exited->load());
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(stopping->slices, 1);
    // The owner's stop ends only this loop and leaves the manager running.
    EXPECT_TRUE(manager.RunningFlag().load());
    std::set<std::string> names;
    EXPECT_TRUE(manager.AllThreadsExited(names));
}

TEST_F(Worker, AStartedThreadIsRegisteredWhenTheStartReturns) {
    std::atomic<bool> release{false};
    const auto exited = App::Utils::StartWorkerThread(
        manager, {"Trust Mgr", "Trust manager thread."},
        [&] {
            // The pass blocks here, so the thread is still registered while the test checks the
            // registry, which shows registration finished before StartWorkerThread returned.
            release.wait(false);
            manager.RequestAppExit();
            return App::Utils::kNextPassAfterPeriod;
        },
        std::make_shared<CountingClock>());
    std::set<std::string> running;
    EXPECT_FALSE(manager.AllThreadsExited(running));
    EXPECT_EQ(running, std::set<std::string>{"Trust Mgr"});
    release = true;
    release.notify_all();
    App::Utils::WaitForWorkerExit(exited);
    running.clear();
    EXPECT_TRUE(manager.AllThreadsExited(running));
}

class NoIdCrypto : public Framework::Crypto::CryptoOpsDefault {
public:
    // Every id request fails, so registration always throws.
    std::string GenerateUuid() override {
        throw std::runtime_error("Failed to generate random bytes. RAND_bytes failed.");
    }
};

TEST_F(Worker, AThreadThatCannotRegisterDoesNotRunAndStillReportsItsExit) {
    NoIdCrypto noIds;
    AppManager unlucky(&noIds);
    bool ran = false;
    const auto exited = App::Utils::StartWorkerThread(
        unlucky, {"Trust Mgr", "Trust manager thread."},
        [&] {
            ran = true;
            return App::Utils::kNextPassAfterPeriod;
        },
        std::make_shared<CountingClock>());
    // Polls the exited flag for up to 30 s instead of blocking on it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!exited->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(exited->load());
    // A thread that could not register never runs its pass, yet still sets its exited flag.
    EXPECT_FALSE(ran);
    std::set<std::string> names;
    EXPECT_TRUE(unlucky.AllThreadsExited(names));
}

TEST_F(Worker, TheRealClocksSliceEndsWhenTheAgentStops) {
    const auto clock = App::Utils::MakeRealWorkerClock();
    // The one-hour slice means only the stop can end the wait in test time.
    std::thread waiter([&] { clock->WaitSlice(manager, std::chrono::hours(1)); });
    manager.RequestAppExit();
    waiter.join();
    // Once stopped, WaitForStop returns true at once despite its long bound.
    EXPECT_TRUE(manager.WaitForStop(std::chrono::hours(1)));
}

}  // namespace
