/*
 * Tests AppManager, which holds a running flag, a record of whether a run failed, a registry of
 * worker threads keyed by ids from the crypto ops' GenerateUuid, and a list of stop events. Stops
 * come from RequestAppExit, ClearRunningFlag or FailRun, and FailRun is recorded only when no stop
 * came first. AllThreadsExited reports whether every registered thread has been marked and names
 * one that has not. Most tests use the real crypto ops; a gmock version fixes the ids so the
 * choice of thread can be predicted.
 */
#include "framework_app/appmanager/appmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "framework/crypto/icryptoopsinterface.h"

namespace {

using App::Utils::AppManager;
using ::testing::Return;

// Only GenerateUuid gets expectations in these tests, so the test chooses the registration ids.
class FixedIdCrypto : public Framework::Crypto::ICryptoOpsInterface {
public:
    MOCK_METHOD(void, DecryptFile,
                (const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                 const std::filesystem::path&, int),
                (override));
    MOCK_METHOD(std::string, DecryptString, (const Framework::Crypto::CipherSettings&, const std::string&, int),
                (override));
    MOCK_METHOD(void, EncryptFile,
                (const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                 const std::filesystem::path&, int),
                (override));
    MOCK_METHOD(std::string, EncryptString, (const Framework::Crypto::CipherSettings&, const std::string&, int),
                (override));
    MOCK_METHOD(Framework::Crypto::Fingerprint, GetFileMd5, (const std::string&, int), (override));
    MOCK_METHOD(std::optional<Framework::Crypto::Fingerprint>, GetFileMd5UpTo,
                (const std::string&, int, std::uint64_t), (override));
    MOCK_METHOD(Framework::Crypto::Fingerprint, GetStringMd5, (const std::string&, int), (override));
    MOCK_METHOD(std::string, GenerateUuid, (), (override));
    MOCK_METHOD(std::string, EncodeText, (int, const std::string&), (override));
    MOCK_METHOD(std::string, DecodeText, (int, const std::string&), (override));
};

TEST(AppManager, RunningFlagIsSetAtCreationAndClearsForGood) {
    auto crypto = Framework::Crypto::MakeCryptoOps();
    AppManager manager(crypto.get());
    // The flag is already true at construction, before any call.
    EXPECT_TRUE(manager.RunningFlag().load());
    EXPECT_FALSE(manager.IsStopRequested());
    manager.RequestAppExit();
    // A second request changes nothing.
    manager.RequestAppExit();
    EXPECT_FALSE(manager.RunningFlag().load());
    EXPECT_TRUE(manager.IsStopRequested());
}

TEST(AppManager, AFailureThatEndsTheRunIsRecordedButNotOneAfterAStop) {
    auto crypto = Framework::Crypto::MakeCryptoOps();
    {
        AppManager manager(crypto.get());
        // A waiter sleeping on the stop wakes at once, as for an exit request.
        std::thread waiter([&] { EXPECT_TRUE(manager.WaitForStop(std::chrono::minutes(5))); });
        // FailRun both clears the running flag and records the failure.
        manager.FailRun();
        waiter.join();
        EXPECT_FALSE(manager.RunningFlag().load());
        EXPECT_TRUE(manager.RunFailed());
        manager.RequestAppExit();  // a stop afterwards does not undo it
        EXPECT_TRUE(manager.RunFailed());
    }
    // Both ways to stop are tried, and after either one a later FailRun records nothing.
    const std::function<void(AppManager&)> stops[] = {
        [](AppManager& m) { m.RequestAppExit(); },
        [](AppManager& m) { m.ClearRunningFlag(); },
    };
    for (const auto& stop : stops) {
        AppManager manager(crypto.get());
        EXPECT_FALSE(manager.RunFailed());
        stop(manager);
        manager.FailRun();  // the run was already ending: the stop ended it
        EXPECT_FALSE(manager.RunFailed());
    }
}

TEST(AppManager, EmptyRegistryCountsAsAllExited) {
    auto crypto = Framework::Crypto::MakeCryptoOps();
    AppManager manager(crypto.get());
    std::set<std::string> names;
    // An empty registry returns true and leaves the set empty.
    EXPECT_TRUE(manager.AllThreadsExited(names));
    EXPECT_TRUE(names.empty());
}

TEST(AppManager, AllThreadsExitedNamesOnlyTheUnmarkedThreadWithTheSmallestId) {
    FixedIdCrypto crypto;
    // Ids come in registration order: Third gets c..., First a..., Second b....
    EXPECT_CALL(crypto, GenerateUuid())
        .WillOnce(Return("cccccccc-0000-4000-8000-000000000000"))
        .WillOnce(Return("aaaaaaaa-0000-4000-8000-000000000000"))
        .WillOnce(Return("bbbbbbbb-0000-4000-8000-000000000000"));
    AppManager manager(&crypto);
    const auto third = manager.RegisterThread("Third", "third thread");
    const auto first = manager.RegisterThread("First", "first thread");
    const auto second = manager.RegisterThread("Second", "second thread");

    manager.MarkThreadExited(first);
    std::set<std::string> names;
    // With First marked, the unmarked ids are b... (Second) and c... (Third); the smallest, b...,
    // is the one named.
    EXPECT_FALSE(manager.AllThreadsExited(names));
    EXPECT_EQ(names, std::set<std::string>{"Second"});

    manager.MarkThreadExited(second);
    manager.MarkThreadExited(second);  // marking twice is harmless
    names.clear();
    EXPECT_FALSE(manager.AllThreadsExited(names));
    // Only Third, with id c..., is left unmarked.
    EXPECT_EQ(names, std::set<std::string>{"Third"});

    manager.MarkThreadExited(third);
    names.clear();
    EXPECT_TRUE(manager.AllThreadsExited(names));
    EXPECT_TRUE(names.empty());
}

TEST(AppManager, ThreadsOfOneNameAreTrackedApart) {
    auto crypto = Framework::Crypto::MakeCryptoOps();
    AppManager manager(crypto.get());
    // The two registrations get different ids, so marking one leaves the other running.
    const auto a = manager.RegisterThread("Process Mgr", "one");
    const auto b = manager.RegisterThread("Process Mgr", "two");
    EXPECT_NE(a, b);
    manager.MarkThreadExited(a);
    std::set<std::string> names;
    EXPECT_FALSE(manager.AllThreadsExited(names));
    // The set holds the shared name once.
    EXPECT_EQ(names, std::set<std::string>{"Process Mgr"});
}

TEST(AppManager, RegistrationFailsWhenNoIdCanBeMade) {
    FixedIdCrypto crypto;
    // GenerateUuid throws, so RegisterThread passes the error on and registers nothing.
    EXPECT_CALL(crypto, GenerateUuid())
        .WillOnce(::testing::Throw(std::runtime_error("Failed to generate random bytes. RAND_bytes failed.")));
    AppManager manager(&crypto);
    EXPECT_THROW(manager.RegisterThread("X", "x"), std::runtime_error);
    std::set<std::string> names;
    EXPECT_TRUE(manager.AllThreadsExited(names));
}

TEST(AppManager, SignalStopAllWakesARegisteredWaiter) {
    auto crypto = Framework::Crypto::MakeCryptoOps();
    AppManager manager(crypto.get());
    // With no events registered, the call has nothing to signal.
    manager.SignalStopAll();  // no events: returns at once

    // The event shares the waiter's mutex and condition variable, and SignalStopAll marks each
    // registered event and wakes its waiter.
    App::Utils::AppStopWaiter waiter;
    App::Utils::AppStopEvent event(&waiter);
    manager.AddStopEvent(&event);
    std::thread sleeper([&] {
        std::unique_lock lock(waiter.mutex);
        // The predicate also catches a signal sent before the wait starts, and the 30 s bound
        // keeps a missed one from hanging the test.
        waiter.cv.wait_for(lock, std::chrono::seconds(30), [&] { return event.IsStopRequested(); });
    });
    manager.SignalStopAll();
    sleeper.join();
    EXPECT_TRUE(event.IsStopRequested());
}

TEST(AppExitRequestException, HasItsFixedText) {
    try {
        throw App::Utils::AppExitRequestException();
    } catch (const std::exception& e) {
        // The message is fixed text.
        EXPECT_STREQ(e.what(), "App exit requested");
    }
}

}  // namespace
