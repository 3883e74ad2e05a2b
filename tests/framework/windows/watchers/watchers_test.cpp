// The change watchers against the layer's session and address-change triggers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/windows/watchers/winnetworkwatcher.h"
#include "framework/windows/watchers/wintswatcher.h"
#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/iphlpapi.h"
#include "winapi/modules.h"
#include "winapi/sessions.h"

using namespace Framework::HostNetWin;
using Framework::Platfrom::WatcherListener;

namespace {

// Counts the calls of its listener; shared, since listener threads may outlive a test.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<void*> lastContext{nullptr};

    static WatcherListener Listener(const std::shared_ptr<Calls>& calls, void* context) {
        return {[calls](void* given) {
                    calls->lastContext = given;
                    ++calls->count;
                },
                context};
    }
};

// A stop predicate that tests can turn and that tells whether it was asked since.
struct StopSwitch {
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::atomic<int> askedWhileStopping{0};

    static std::function<bool()> Predicate(const std::shared_ptr<StopSwitch>& s) {
        return [s] {
            ++s->asked;
            if (!s->stop.load()) return false;
            ++s->askedWhileStopping;
            return true;
        };
    }
};

class TSWatcher : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::ForgetTSWatcherStart();
        Testing::SetTSWatcherRetryDelay(std::chrono::milliseconds(1));
        state_.Write("sessions.json", "[]");
    }
    void TearDown() override {
        WinApi::Faults::Clear();
        WinApi::Modules::Clear();
        Testing::SetTSWatcherRetryDelay(std::chrono::seconds(1));
    }

    // Posts a change until the watcher's window is registered for it.
    static void WaitUntilRegistered() {
        ASSERT_TRUE(TestUtil::WaitFor([] { return WinApi::SessionNotify::Trigger(0, 0) > 0; }));
    }

    TestUtil::TempDir state_{true};
    std::shared_ptr<StopSwitch> stop_ = std::make_shared<StopSwitch>();
};

TEST_F(TSWatcher, SessionChangesOneToNineNotifyEveryListenerOnceEach) {
    auto watcher = std::make_shared<WinTSWatcher>(StopSwitch::Predicate(stop_));
    auto first = std::make_shared<Calls>();
    auto second = std::make_shared<Calls>();
    int context = 0;
    watcher->AddListener(Calls::Listener(first, &context));
    watcher->AddListener(Calls::Listener(second, nullptr));
    ASSERT_TRUE(watcher->StartTSWatcher());
    WaitUntilRegistered();

    // A second watcher of the process gets the first one's result and no thread.
    WinTSWatcher other(StopSwitch::Predicate(stop_));
    EXPECT_TRUE(other.StartTSWatcher());
    EXPECT_EQ(other.Window(), nullptr);

    // Creation, termination and unknown events notify nobody; the marker after them does.
    for (WinApi::WPARAM event : {0xA, 0xB, 0x0, 0xC}) WinApi::SessionNotify::Trigger(event, 1);
    WinApi::SessionNotify::Trigger(WinApi::WTS_SESSION_LOCK, 1);
    ASSERT_TRUE(TestUtil::WaitFor([&] { return first->count == 1 && second->count == 1; }));
    EXPECT_EQ(first->lastContext.load(), &context);
    EXPECT_EQ(second->lastContext.load(), nullptr);

    for (WinApi::WPARAM event = 1; event <= 9; ++event) WinApi::SessionNotify::Trigger(event, 2);
    EXPECT_TRUE(TestUtil::WaitFor([&] { return first->count == 10 && second->count == 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first->count, 10);
    EXPECT_EQ(second->count, 10);
}

// Stop ends the message loop at once: the thread takes its window down and tells nobody more.
TEST_F(TSWatcher, StopAndDestructionEndTheThreadWhichTakesItsWindowDown) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy);
        Testing::ForgetTSWatcherStart();
        auto watcher = std::make_shared<WinTSWatcher>(StopSwitch::Predicate(stop_));
        auto calls = std::make_shared<Calls>();
        watcher->AddListener(Calls::Listener(calls, nullptr));
        ASSERT_TRUE(watcher->StartTSWatcher());
        WaitUntilRegistered();
        const WinApi::HWND window = watcher->Window();
        ASSERT_NE(window, nullptr);
        if (destroy) {
            watcher.reset();
        } else {
            watcher->StopTSWatcher();
        }
        EXPECT_EQ(WinApi::SessionNotify::Trigger(WinApi::WTS_SESSION_LOCK, 1), 0u);
        EXPECT_TRUE(TestUtil::WaitFor([&] { return !WinApi::IsWindow(window); }));
        if (watcher) {
            EXPECT_EQ(watcher->Window(), nullptr);
        }
        EXPECT_EQ(calls->count, 0);
    }
}

// The stop predicate is looked at between messages: the thread leaves after the next one.
TEST_F(TSWatcher, TheStopPredicateEndsTheThreadAfterTheNextMessage) {
    auto watcher = std::make_shared<WinTSWatcher>(StopSwitch::Predicate(stop_));
    auto calls = std::make_shared<Calls>();
    watcher->AddListener(Calls::Listener(calls, nullptr));
    ASSERT_TRUE(watcher->StartTSWatcher());
    ASSERT_TRUE(TestUtil::WaitFor([] { return WinApi::SessionNotify::Trigger(7, 1) > 0; }));
    ASSERT_TRUE(TestUtil::WaitFor([&] { return calls->count == 1; }));
    // Asked before registering and before each wait for a message: after the third time
    // the thread waits for the message after the first.
    ASSERT_TRUE(TestUtil::WaitFor([&] { return stop_->asked >= 3; }));
    const WinApi::HWND window = watcher->Window();
    stop_->stop = true;
    EXPECT_TRUE(WinApi::IsWindow(window));
    WinApi::SessionNotify::Trigger(WinApi::WTS_SESSION_UNLOCK, 1);
    EXPECT_TRUE(TestUtil::WaitFor([&] { return !WinApi::IsWindow(window); }));
    EXPECT_TRUE(TestUtil::WaitFor([&] { return calls->count == 2; }));
    EXPECT_EQ(stop_->askedWhileStopping, 1);
}

std::atomic<int> g_attempts{0};  // the registration attempts of the fake below
WinApi::DWORD g_registrationError = 0;
WinApi::BOOL FailingRegistration(WinApi::HWND, WinApi::DWORD) {
    ++g_attempts;
    WinApi::SetLastError(g_registrationError);
    return WinApi::FALSE;
}

// 1702 (the session service not up yet) is retried 600 times; any other error ends the
// thread; the stop predicate ends it before the next attempt.
TEST_F(TSWatcher, RegistrationRetriesWhileTheSessionServiceIsNotUp) {
    struct Case {
        WinApi::DWORD error;
        int stopAfter;  // attempts before the predicate turns true; 0 never
        int attempts;
    };
    for (const Case& c : {Case{WinApi::RPC_S_INVALID_BINDING, 0, 600}, Case{5, 0, 1},
                          Case{WinApi::RPC_S_INVALID_BINDING, 3, 3}}) {
        SCOPED_TRACE(c.error);
        Testing::ForgetTSWatcherStart();
        WinApi::Modules::AddTypedExport<WinApi::PFN_WTSRegisterSessionNotification>(
            "wtsapi32.dll", "WTSRegisterSessionNotification", &FailingRegistration);
        g_attempts = 0;
        g_registrationError = c.error;
        auto watcher = std::make_shared<WinTSWatcher>(
            [stopAfter = c.stopAfter] { return stopAfter > 0 && g_attempts >= stopAfter; });
        ASSERT_TRUE(watcher->StartTSWatcher());
        // The thread has ended once its window is gone after the last attempt.
        ASSERT_TRUE(TestUtil::WaitFor([&] { return g_attempts >= c.attempts; }));
        ASSERT_TRUE(TestUtil::WaitFor([&] { return watcher->Window() == nullptr; }));
        EXPECT_EQ(g_attempts, c.attempts);
        WinApi::Modules::Clear();
    }
}

TEST_F(TSWatcher, MissingSessionFunctionsLeaveTheWatcherOffForTheProcess) {
    state_.Write("libraries.json",
                 R"({"missing": {"wtsapi32.dll": ["WTSUnRegisterSessionNotification"]}})");
    WinTSWatcher watcher(StopSwitch::Predicate(stop_));
    EXPECT_FALSE(watcher.StartTSWatcher());
    state_.Write("libraries.json", "{}");
    WinTSWatcher later(StopSwitch::Predicate(stop_));
    EXPECT_FALSE(later.StartTSWatcher()) << "the first start's result stands";
    EXPECT_EQ(later.Window(), nullptr);
}

class NetworkWatcher : public ::testing::Test {
protected:
    void TearDown() override { WinApi::Faults::Clear(); }

    std::shared_ptr<WinNetworkWatcher> Make() {
        return std::make_shared<WinNetworkWatcher>(StopSwitch::Predicate(stop_),
                                                   std::chrono::milliseconds(20));
    }

    TestUtil::TempDir state_{true};
    std::shared_ptr<StopSwitch> stop_ = std::make_shared<StopSwitch>();
};

TEST_F(NetworkWatcher, EachChangeNotifiesEveryListenerAndAsksForTheNext) {
    auto watcher = Make();
    auto first = std::make_shared<Calls>();
    auto second = std::make_shared<Calls>();
    watcher->AddListener(Calls::Listener(first, nullptr));
    watcher->AddListener(Calls::Listener(second, nullptr));
    watcher->StartNetworkWatcher();
    watcher->StartNetworkWatcher();  // a request is outstanding: nothing more
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 1u);
    ASSERT_TRUE(TestUtil::WaitFor([&] { return first->count == 1 && second->count == 1; }));
    ASSERT_TRUE(TestUtil::WaitFor([] { return WinApi::AddrChange::Trigger() == 1; }));
    EXPECT_TRUE(TestUtil::WaitFor([&] { return first->count == 2 && second->count == 2; }));

    // Stop cancels the request; a new start asks again.
    watcher->StopNetworkWatcher();
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 0u);
    watcher->StartNetworkWatcher();
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 1u);
    EXPECT_TRUE(TestUtil::WaitFor([&] { return first->count >= 3; }));
}

// A re-arm that fails does not end change detection: the next pass asks again.
TEST_F(NetworkWatcher, AFailedRequestForTheNextChangeIsMadeAgainOnTheNextPass) {
    auto watcher = Make();
    auto calls = std::make_shared<Calls>();
    watcher->AddListener(Calls::Listener(calls, nullptr));
    watcher->StartNetworkWatcher();
    WinApi::Faults::Inject("NotifyAddrChange", "", 8);
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 1u);
    ASSERT_TRUE(TestUtil::WaitFor([&] { return calls->count == 1; }));
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 0u);
    WinApi::Faults::Clear();
    ASSERT_TRUE(TestUtil::WaitFor([] { return WinApi::AddrChange::Trigger() == 1; }));
    EXPECT_TRUE(TestUtil::WaitFor([&] { return calls->count == 2; }));
}

TEST_F(NetworkWatcher, StartFailsWithTheRequestsCode) {
    for (WinApi::DWORD code : {0u, 50u}) {
        auto watcher = Make();
        WinApi::Faults::Inject("NotifyAddrChange", "", code);
        try {
            watcher->StartNetworkWatcher();
            ADD_FAILURE() << "no error for " << code;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "Failed to register for network address changes. Error: " + std::to_string(code));
        }
        WinApi::Faults::Clear();
        EXPECT_EQ(WinApi::AddrChange::Trigger(), 0u);
    }
}

TEST_F(NetworkWatcher, MissingAddressFunctionsLeaveTheWatcherOff) {
    state_.Write("libraries.json", R"({"missing": {"iphlpapi.dll": ["CancelIPChangeNotify"]}})");
    auto watcher = Make();
    watcher->StartNetworkWatcher();
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 0u);
}

// Without any change the thread sees its stop predicate; once gone, it tells nobody.
TEST_F(NetworkWatcher, TheThreadLeavesOnItsStopPredicateAndOnDestruction) {
    auto watcher = Make();
    auto calls = std::make_shared<Calls>();
    watcher->AddListener(Calls::Listener(calls, nullptr));
    watcher->StartNetworkWatcher();
    stop_->stop = true;
    ASSERT_TRUE(TestUtil::WaitFor([&] { return stop_->askedWhileStopping > 0; }));
    // The request stays until stop or destruction; the thread that left tells nobody.
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls->count, 0);

    // Destroyed while its thread waits: the request goes with it.
    auto running = Make();
    running->AddListener(Calls::Listener(calls, nullptr));
    stop_->stop = false;
    running->StartNetworkWatcher();
    running.reset();
    EXPECT_EQ(WinApi::AddrChange::Trigger(), 0u);
}

}  // namespace
