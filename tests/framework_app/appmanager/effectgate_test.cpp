/*
 * Tests the process-wide effect gate. An EffectPass taken while the gate is open tests true and
 * counts as under way. CloseEffectGate refuses every later pass at once, then waits up to its
 * bound for the passes under way to end and returns whether they did. OpenEffectGate lets passes
 * through again. The gate state outlives each test, so the fixture reopens it in TearDown.
 */
#include "framework_app/appmanager/effectgate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using App::Utils::CloseEffectGate;
using App::Utils::EffectPass;
using App::Utils::OpenEffectGate;

// Polls every millisecond and gives up after 30 s, returning false.
bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Takes a pass and releases it at once, reporting only whether it was granted.
bool PassGoesThrough() {
    const EffectPass pass;
    return static_cast<bool>(pass);
}

// A pass taken on a thread of its own, left when the test says so.
class HeldPass {
public:
    // The thread takes its pass, records the result and then holds the pass until Leave. The
    // constructor blocks until entered_ is set, so Entered always finds a value.
    HeldPass()
        : thread_([this] {
              const EffectPass pass;
              std::unique_lock lock(mutex_);
              entered_ = static_cast<bool>(pass);
              cv_.notify_all();
              cv_.wait(lock, [this] { return leave_; });
          }) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return entered_.has_value(); });
    }
    // Leave has to come before join, or the thread would still be waiting and join would block.
    ~HeldPass() {
        Leave();
        thread_.join();
    }
    bool Entered() {
        std::lock_guard lock(mutex_);
        return *entered_;
    }
    void Leave() {
        std::lock_guard lock(mutex_);
        leave_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> entered_;
    bool leave_ = false;
    std::thread thread_;
};

class EffectGate : public testing::Test {
protected:
    void TearDown() override { OpenEffectGate(); }
};

TEST_F(EffectGate, AStopWaitsForThePassesUnderWayAndRefusesEveryLaterOne) {
    HeldPass held;
    ASSERT_TRUE(held.Entered());
    // The value -1 means CloseEffectGate has not returned yet.
    std::atomic<int> closed{-1};
    std::thread closer([&] { closed = CloseEffectGate(60s) ? 1 : 0; });
    // Closed at once; still waiting while the pass is under way.
    EXPECT_TRUE(WaitFor([] { return !PassGoesThrough(); }));
    EXPECT_EQ(closed.load(), -1);
    // A pass taken after the close is refused; this temporary HeldPass ends with the statement.
    EXPECT_FALSE(HeldPass().Entered());
    held.Leave();
    closer.join();
    EXPECT_EQ(closed.load(), 1);
    EXPECT_FALSE(PassGoesThrough());

    // A new run opens it again.
    OpenEffectGate();
    EXPECT_TRUE(PassGoesThrough());
}

TEST_F(EffectGate, APassThatNeverEndsHoldsTheStopOnlyForItsBoundAndTheClosersOwnPassNever) {
    {
        HeldPass held;
        // The held pass never ends within 20 ms, so the close reports false; the pass ends when
        // the block closes.
        EXPECT_FALSE(CloseEffectGate(20ms));
    }
    OpenEffectGate();
    // A thread that ends the process from within its own pass.
    const EffectPass own;
    ASSERT_TRUE(own);
    EXPECT_TRUE(CloseEffectGate(60s));
}

}  // namespace
