/*
 * Unit tests of TrustMgr and TrustRefresher against mocked service ops. They cover the category
 * name table, notification only on change, what a thrown batch leaves in the input set, retries by
 * the background fetch thread, skipping of cached fingerprints, the refresh schedule under a
 * hand-driven clock, and the fetch thread's life cycle under AppManager. The fixture builds a
 * fresh manager with a NiceMock of the ops for each test. Tests script FetchTrust with ON_CALL or
 * EXPECT_CALL before starting any work, and their answer functions parse the number back out of a
 * fingerprint's hex value.
 */
#include "agent/process/trust/trustmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/process/trust/trustrefresh.h"
#include "tests/agent/process/trust/trustfixtures.h"

namespace {

using QelApp::Trust::FingerprintSet;
using QelApp::Trust::TrustMap;
using ::testing::_;
using Testing::Category;
using ::testing::Invoke;
using Testing::Md5;
using ::testing::NiceMock;

TEST(RiskCategoryFromName, KnowsTheSixNamesExactly) {
    // Exactly these six spellings map to the codes 0 to 5; the rejected names below show that
    // matching is sensitive to case and spaces.
    const std::vector<std::pair<std::string, int>> names = {{"Good", 0},        {"High Risk", 1},
                                                            {"Medium Risk", 2}, {"Low Risk", 3},
                                                            {"Unknown", 4},     {"New", 5}};
    for (const auto& [name, code] : names)
        EXPECT_EQ(QelApp::Trust::RiskCategoryFromName(name), code);
    // Each bad name must throw runtime_error with this exact message; reaching ADD_FAILURE means
    // it did not throw.
    for (const char* bad : {"good", "HighRisk", "", "New "}) {
        try {
            QelApp::Trust::RiskCategoryFromName(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Unknown risk category.");
        }
    }
}

class TrustMgrTest : public ::testing::Test {
protected:
    // Answers every fingerprint with the category that answer() gives it.
    void AnswerWith(std::function<QelApp::Trust::RiskCategory(int)> answer) {
        // A later call replaces the default action, so calling this again switches the answers for
        // all later fetches. The fingerprint's hex value is parsed back to the n that was passed
        // to Md5.
        ON_CALL(ops, FetchTrust(_, _))
            .WillByDefault(Invoke([answer](const FingerprintSet& batch, TrustMap& out) {
                for (const auto& fingerprint : batch) {
                    out[fingerprint] = Category(answer(std::stoi(fingerprint.value, nullptr, 16)));
                }
            }));
    }
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    App::Utils::AppManager app{crypto.get()};
    // NiceMock keeps calls that have no expectation from producing warnings.
    NiceMock<Testing::MockTrustServiceOps> ops;
    Testing::RecordingObserver observer;
    // Declared last, so it is built after app and ops and destroyed before them. Its construction
    // starts the fetch thread that the life-cycle tests watch for.
    std::unique_ptr<Qel::Trust::TrustMgr> trust =
        std::make_unique<Qel::Trust::TrustMgr>(app, ops, std::chrono::milliseconds(10));
};

// Three rounds over the same two fingerprints. The first makes both new, giving one update with 2
// entries. The second changes only Md5(2) to High, giving one update with 1 entry. The third
// changes nothing and sends no update.
TEST_F(TrustMgrTest, ObserversHearOnlyOfNewOrChangedCategories) {
    trust->AddTrustObserver(observer);
    AnswerWith([](int) { return QelApp::Trust::kRiskGood; });
    FingerprintSet first{Md5(1), Md5(2)};
    trust->FetchTrust(first, app);
    // FetchTrust removes the answered fingerprints from the set it is given.
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(observer.Updates().size(), 1u);
    EXPECT_EQ(observer.Updates()[0].size(), 2u);

    AnswerWith([](int n) { return n == 2 ? QelApp::Trust::kRiskHigh : QelApp::Trust::kRiskGood; });
    FingerprintSet again{Md5(1), Md5(2)};
    trust->FetchTrust(again, app);
    ASSERT_EQ(observer.Updates().size(), 2u);
    const auto changed = observer.Updates()[1];
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed.begin()->first.value, Md5(2).value);
    EXPECT_EQ(trust->GetCachedTrust(Md5(2))->category, QelApp::Trust::kRiskHigh);

    // Same answers as before, so the observer count must stay at 2.
    FingerprintSet same{Md5(1), Md5(2)};
    trust->FetchTrust(same, app);
    EXPECT_EQ(observer.Updates().size(), 2u);
}

// The second call throws. 450 fingerprints give the batches 0-199, 200-399 and 400-449. The first
// batch is cached and removed from the set; the failed second and the unsent third stay, leaving
// 250 fingerprints with Md5(200) first.
TEST_F(TrustMgrTest, AFailedBatchAndTheUnsentOnesStayInTheSetUncached) {
    int calls = 0;
    EXPECT_CALL(ops, FetchTrust(_, _))
        .WillRepeatedly(Invoke([&](const FingerprintSet& batch, TrustMap& out) {
            // Counts calls so that only the second batch fails.
            if (++calls == 2) throw std::runtime_error("server unreachable");
            for (const auto& fingerprint : batch)
                out[fingerprint] = Category(QelApp::Trust::kRiskGood);
        }));
    FingerprintSet fingerprints;
    for (int i = 0; i < 450; ++i) fingerprints.insert(Md5(i));
    EXPECT_THROW(trust->FetchTrust(fingerprints, app), std::runtime_error);
    EXPECT_EQ(fingerprints.size(), 250u);
    EXPECT_EQ(fingerprints.begin()->value, Md5(200).value);
    // Md5(199) ends the cached first batch, while Md5(200) opens the failed one and Md5(449)
    // belongs to the batch that was never sent.
    EXPECT_TRUE(trust->GetCachedTrust(Md5(199)));
    EXPECT_FALSE(trust->GetCachedTrust(Md5(200)));
    EXPECT_FALSE(trust->GetCachedTrust(Md5(449)));
}

// The first two calls throw; the thread must try again until the third call succeeds and all five
// fingerprints become New.
TEST_F(TrustMgrTest, TheFetchThreadRetriesAfterAFailureUntilEveryFingerprintIsAnswered) {
    trust->AddTrustObserver(observer);
    std::atomic<int> calls{0};
    ON_CALL(ops, FetchTrust(_, _))
        .WillByDefault(Invoke([&](const FingerprintSet& batch, TrustMap& out) {
            if (++calls <= 2) throw std::runtime_error("server unreachable");
            for (const auto& fingerprint : batch)
                out[fingerprint] = Category(QelApp::Trust::kRiskNew);
        }));
    for (int i = 0; i < 5; ++i) trust->RequestTrust(Md5(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls on Md5(4) only; the loop below then checks all five.
    while (!trust->GetCachedTrust(Md5(4)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 5; ++i) {
        auto info = trust->GetCachedTrust(Md5(i));
        ASSERT_TRUE(info) << i;
        EXPECT_EQ(info->category, QelApp::Trust::kRiskNew);
    }
    // At least three calls: two failures and one success.
    EXPECT_GE(calls.load(), 3);
}

// Md5(1) is answered first. Requesting it again must not send it, so the second batch holds only
// Md5(2).
TEST_F(TrustMgrTest, ACachedFingerprintIsNotRequestedAgain) {
    std::mutex mutex;
    std::vector<FingerprintSet> batches;
    ON_CALL(ops, FetchTrust(_, _))
        .WillByDefault(Invoke([&](const FingerprintSet& batch, TrustMap& out) {
            std::lock_guard lock(mutex);
            batches.push_back(batch);
            for (const auto& fingerprint : batch)
                out[fingerprint] = Category(QelApp::Trust::kRiskGood);
        }));
    trust->AddTrustObserver(observer);
    trust->RequestTrust(Md5(1));
    // Waiting for the first update makes sure Md5(1) is cached before it is requested again.
    ASSERT_TRUE(observer.WaitFor(1));
    trust->RequestTrust(Md5(1));
    trust->RequestTrust(Md5(2));
    ASSERT_TRUE(observer.WaitFor(2));
    // batches is written from the fetch thread, so it is read under the same mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (FingerprintSet{Md5(2)}));
}

TEST_F(TrustMgrTest, RefreshPeriodsFollowTheClock) {
    std::int64_t now = 1'700'000'000;
    // The clock is a lambda over now, so the test moves time forward by hand.
    Qel::Trust::TrustRefresher refresher(*trust, app, [&] { return now; });
    std::vector<FingerprintSet> batches;
    ON_CALL(ops, FetchTrust(_, _))
        .WillByDefault(Invoke([&](const FingerprintSet& batch, TrustMap& out) {
            batches.push_back(batch);
            for (const auto& fingerprint : batch) {
                const int n = std::stoi(fingerprint.value, nullptr, 16);
                out[fingerprint] =
                    Category(n == 1 ? QelApp::Trust::kRiskNew : QelApp::Trust::kRiskMedium);
            }
        }));
    // An empty cache sends nothing.
    refresher.RefreshTrustFrequent();
    // With an empty cache, neither refresh calls FetchTrust, yet both runs still count as their
    // starting point.
    refresher.RefreshTrustHourly();
    EXPECT_TRUE(batches.empty());

    // Seeds the cache with Md5(1) as New and Md5(2) as Medium.
    FingerprintSet seed{Md5(1), Md5(2)};
    trust->FetchTrust(seed, app);
    batches.clear();

    struct Step {
        std::int64_t advance;
        std::vector<FingerprintSet> expected;
    };
    // Advances add up from the starting runs: 0, 299, 300, 3599, 3600 and 3900 s. The frequent
    // refresh resends New fingerprints once 300 s have passed since its last run, so it fires at
    // 300, at 3599 (3299 s later) and at 3900. The hourly refresh resends the risk categories at
    // 3600.
    const std::vector<Step> steps = {
        {0, {}},  // both ran at the start; the cache was empty then
        {299, {}},
        {1, {{Md5(1)}}},     // 300 s: "New"
        {3299, {{Md5(1)}}},  // 3599 s: "New" again, not yet the risk categories
        {1, {{Md5(2)}}},     // 3600 s: the risk categories
        {300, {{Md5(1)}}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Each step runs both refreshes and expects exactly the listed batches, in order.
        now += steps[i].advance;
        batches.clear();
        refresher.RefreshTrustFrequent();
        refresher.RefreshTrustHourly();
        EXPECT_EQ(batches, steps[i].expected);
    }

    // A failed refresh counts as done.
    EXPECT_CALL(ops, FetchTrust(_, _)).WillOnce(::testing::Throw(std::runtime_error("down")));
    // This refresh fails at 300 s after the last run. Because a failed run counts as done, 299 s
    // later the next one must not call FetchTrust at all.
    now += 300;
    refresher.RefreshTrustFrequent();
    EXPECT_CALL(ops, FetchTrust(_, _)).Times(0);
    now += 299;
    refresher.RefreshTrustFrequent();
}

// Waits until the fetch thread has registered with AppManager under its name, requests exit, then
// waits until every thread has left. A FetchTrust after the exit must throw
// AppExitRequestException.
TEST_F(TrustMgrTest, TheFetchThreadRegistersAndLeavesWhenTheAgentStops) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::set<std::string> running;
    // AllThreadsExited fills the set with the threads still running; the loop ends once one is
    // reported.
    while (app.AllThreadsExited(running) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(running, std::set<std::string>{"Trust Mgr New Fingerprints Trust Fetch Handler"});
    app.RequestAppExit();
    std::set<std::string> left;
    while (!app.AllThreadsExited(left) && std::chrono::steady_clock::now() < deadline) {
        // The set is cleared before each retry so that it holds only the latest answer.
        left.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(app.AllThreadsExited(left));
    FingerprintSet fingerprints{Md5(1)};
    EXPECT_THROW(trust->FetchTrust(fingerprints, app), App::Utils::AppExitRequestException);
}

// Destroying the manager alone must end and deregister its thread.
TEST_F(TrustMgrTest, DestroyingTheManagerEndsItsFetchThreadWithItsExitMarked) {
    std::set<std::string> running;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.AllThreadsExited(running) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    trust.reset();
    running.clear();
    // If the check fails, the message names the thread that is left.
    EXPECT_TRUE(app.AllThreadsExited(running)) << *running.begin();
    // The running flag stays set, so the manager ended its own thread without requesting the app's
    // exit.
    EXPECT_TRUE(app.RunningFlag().load());
}

}  // namespace
