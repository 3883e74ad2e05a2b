// File work: a job that does not answer holds its caller for one deadline at most, holds
// later jobs of its key off until it answers, and never takes more than the helpers given.

#include "agent/commands/fileinfo/filework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/agent/mocks/hangingfileops.h"

namespace {

using QelApp::FileCache::FileWork;
using QelApp::FileCache::FileWorkKey;
using QelApp::FileCache::FileWorkLate;
using namespace std::chrono_literals;

TEST(FileWorkKey, IsTheDirectoryOfThePath) {
    EXPECT_EQ(FileWorkKey("C:\\dir\\sub\\a.exe"), "C:\\dir\\sub");
    EXPECT_EQ(FileWorkKey("/mnt/x/a"), "/mnt/x");
    EXPECT_EQ(FileWorkKey("a.exe"), "a.exe");
}

TEST(FileWork, ResultsAndFailuresOfJobsPassThrough) {
    FileWork work(5s, 2);
    EXPECT_EQ(work.Run("k", [] { return std::string("answer"); }), "answer");
    EXPECT_THROW(work.Run("k", []() -> int { throw std::runtime_error("no file"); }),
                 std::runtime_error);
    int runs = 0;
    for (int i = 0; i < 20; ++i) work.Run("k" + std::to_string(i % 3), [&runs] { ++runs; });
    EXPECT_EQ(runs, 20);
    EXPECT_LE(work.Helpers(), 2u);
}

// One hung key: its caller is let go at the deadline with one warning, later jobs of that
// key fail without running while other keys go on, and the key works again once it answers.
TEST(FileWork, AKeyThatDoesNotAnswerFailsFastUntilItAnswers) {
    FileWork work(100ms, 4);
    std::vector<std::string> warnings;
    work.SetWarning([&warnings](const std::string& message) { warnings.push_back(message); });
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);

    EXPECT_THROW(work.Run("hung", [&gate] { gate.Pass(); }), FileWorkLate);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("'hung' did not answer in time"), std::string::npos);

    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        try {
            work.Run("hung", [&ran] { ++ran; });
            ADD_FAILURE() << "a job of a hung key ran";
        } catch (const FileWorkLate& e) {
            EXPECT_STREQ(e.what(), "The file system of the file did not answer in time.");
        }
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(work.Run("other", [] { return 7; }), 7);
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(gate.Waiting(), 1);

    gate.Open();
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(work.Run("hung", [] { return 8; }), 8);
}

// Helpers held by jobs that did not answer are never more than the limit: once every
// helper holds one, every job fails at once; answered, they serve again.
TEST(FileWork, HungJobsNeverTakeMoreThanTheHelpersGiven) {
    FileWork work(100ms, 2);
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);

    for (const char* key : {"a", "b"}) {
        EXPECT_THROW(work.Run(key, [&gate] { gate.Pass(); }), FileWorkLate);
    }
    std::atomic<int> ran{0};
    EXPECT_THROW(work.Run("c", [&ran] { ++ran; }), FileWorkLate);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(work.Helpers(), 2u);
    EXPECT_EQ(gate.Waiting(), 2);

    gate.Open();
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(work.Run("c", [] { return 3; }), 3);
    EXPECT_LE(work.Helpers(), 2u);
}

// A job still queued behind busy helpers at the deadline is dropped, not left to run late,
// and holds no key.
TEST(FileWork, AJobNeverStartedIsDroppedAndHoldsNoKey) {
    FileWork work(100ms, 1);
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);
    std::thread busy([&work, &gate] {
        try {
            work.Run("a", [&gate] { gate.Pass(); });
        } catch (const FileWorkLate&) {
        }
    });
    ASSERT_TRUE(gate.WaitForPasses(1));
    std::atomic<int> ran{0};
    // Behind the one helper that is busy but not yet late, then dropped at the deadline.
    EXPECT_THROW(work.Run("b", [&ran] { ++ran; }), FileWorkLate);
    busy.join();
    gate.Open();
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(work.Run("b", [] { return 1; }), 1);
}

}  // namespace
