// File work: a job that reads nothing for the bound lets its caller go and holds its file
// system's later jobs off until it answers; a slow job that keeps reading is never cut;
// no job waits for another file system, for a full pool or for stuck helpers.

#include "agent/commands/fileinfo/filework.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/file/fileprogress.h"
#include "tests/agent/mocks/hangingfileops.h"
#include "tests/winapi/testutil/scratchmount.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

using QelApp::FileCache::FilePlace;
using QelApp::FileCache::FileWork;
using QelApp::FileCache::FileWorkLate;
using QelApp::FileCache::FileWorkOptions;
using namespace std::chrono_literals;

FilePlace On(const std::string& fileSystem) {
    return FilePlace{fileSystem, "C:\\" + fileSystem + "\\file"};
}

FileWorkOptions Options(std::chrono::milliseconds stall, std::size_t helpers = 64,
                        std::size_t stuck = 16) {
    FileWorkOptions options;
    options.stall = stall;
    options.helpers = helpers;
    options.stuck = stuck;
    return options;
}

// Reads "slowly": reports progress every few milliseconds until told to end (or a minute).
void ReadUntilOpen(std::atomic<int>& reading, std::atomic<bool>& open) {
    ++reading;
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (!open.load() && std::chrono::steady_clock::now() < bound) {
        Framework::HostFile::NoteFileProgress();
        std::this_thread::sleep_for(2ms);
    }
}

bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string WinPath(const std::filesystem::path& host) {
    return WinApi::Utf16To8(WinApi::FromHostPath(host.string()));
}

TEST(FilePlace, IsTheFileSystemOfThePathAsTheMountTableTellsIt) {
    TestUtil::TempDir dir;
    const std::filesystem::path root(dir.path());
    TestUtil::ScratchMount mount(root / "mounted");
    if (!mount.Mounted()) GTEST_SKIP() << mount.Why();
    std::ofstream(root / "a") << "a";
    std::ofstream(root / "mounted" / "b") << "b";

    const auto outside = QelApp::FileCache::PlaceOfPath(WinPath(root / "a"));
    const auto inside = QelApp::FileCache::PlaceOfPath(WinPath(root / "mounted" / "b"));
    // Other folders of one file system are one place; a file not there yet too.
    EXPECT_EQ(QelApp::FileCache::PlaceOfPath(WinPath(root / "x" / "y")).fileSystem,
              outside.fileSystem);
    EXPECT_NE(inside.fileSystem, outside.fileSystem);
    EXPECT_EQ(inside.file, WinPath(root / "mounted" / "b"));
    // The same place as the volume the kernel gives a program on that file system.
    struct stat st {};
    ASSERT_EQ(::stat((root / "mounted" / "b").c_str(), &st), 0);
    EXPECT_EQ(QelApp::FileCache::PlaceOnVolume(st.st_dev, "any").fileSystem, inside.fileSystem);
    // Of another form, its folder.
    EXPECT_EQ(QelApp::FileCache::PlaceOfPath("\\\\server\\share\\a.exe").fileSystem,
              "folder:\\\\server\\share");
}

TEST(FileWork, ResultsAndFailuresOfJobsPassThrough) {
    FileWork work(Options(5s, 2));
    EXPECT_EQ(work.Run(On("k"), [] { return std::string("answer"); }), "answer");
    EXPECT_THROW(work.Run(On("k"), []() -> int { throw std::runtime_error("no file"); }),
                 std::runtime_error);
    int runs = 0;
    for (int i = 0; i < 20; ++i) work.Run(On("k" + std::to_string(i % 3)), [&runs] { ++runs; });
    EXPECT_EQ(runs, 20);
    EXPECT_LE(work.Helpers(), 2u);
}

// One file system stops answering: its caller is let go with one warning, later jobs of that
// file system fail without running while others go on, and it works again once it answers.
TEST(FileWork, AFileSystemThatDoesNotAnswerFailsFastUntilItAnswers) {
    std::mutex mutex;
    std::vector<std::string> warnings;
    FileWork work(Options(1s));
    work.SetWarning([&](const std::string& message) {
        std::lock_guard lock(mutex);
        warnings.push_back(message);
    });
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);

    EXPECT_THROW(work.Run(On("hung"), [&gate] { gate.Pass(); }), FileWorkLate);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("'C:\\hung\\file' did not answer in time"), std::string::npos);
    }
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        try {
            work.Run(On("hung"), [&ran] { ++ran; });
            ADD_FAILURE() << "a job of a hung file system ran";
        } catch (const FileWorkLate& e) {
            EXPECT_STREQ(e.what(), "The file system of the file did not answer in time.");
        }
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(work.Run(On("other"), [] { return 7; }), 7);
    EXPECT_EQ(work.Stuck(), 1u);
    EXPECT_EQ(gate.Waiting(), 1);

    gate.Open();
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(work.Run(On("hung"), [] { return 8; }), 8);
    std::lock_guard lock(mutex);
    EXPECT_EQ(warnings.size(), 1u);
}

// A job that keeps reading for many times the bound is not cut, and its file system stays
// usable meanwhile; many such jobs at once each get a helper, so a quick job never waits
// behind them.
TEST(FileWork, SlowJobsThatKeepReadingAreNeverCutNorWaitedBehind) {
    FileWork work(Options(250ms));
    std::atomic<int> reading{0};
    std::atomic<bool> open{false};
    std::vector<std::thread> callers;
    struct Release {
        std::atomic<bool>& open;
        std::vector<std::thread>& callers;
        FileWork& work;
        ~Release() {
            open = true;
            for (auto& caller : callers) {
                if (caller.joinable()) caller.join();
            }
            work.WaitIdle(30s);
        }
    } release{open, callers, work};

    constexpr int kSlow = 6;
    std::atomic<int> answered{0};
    std::atomic<int> late{0};
    for (int i = 0; i < kSlow; ++i) {
        callers.emplace_back([&, i] {
            try {
                work.Run(On(i % 2 == 0 ? "same" : "fs" + std::to_string(i)),
                         [&] { ReadUntilOpen(reading, open); });
                ++answered;
            } catch (const FileWorkLate&) {
                ++late;
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return reading.load() == kSlow; }));
    // Many bounds long, still reading: nothing given up, and the file system of three of
    // them, and a new one, serve a quick job at once.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(work.Run(On("same"), [] { return 1; }), 1);
    EXPECT_EQ(work.Run(On("new"), [] { return 2; }), 2);
    EXPECT_EQ(work.Stuck(), 0u);
    open = true;
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), kSlow);
    EXPECT_EQ(late.load(), 0);
}

// Stuck helpers do not count against the helpers at work, and are bounded in all: past the
// bound every new job fails at once, with one warning, until one of them answers.
TEST(FileWork, StuckHelpersAreBoundedAndHoldNoOtherJobBack) {
    std::mutex mutex;
    std::vector<std::string> warnings;
    FileWork work(Options(1s, 1, 2));
    work.SetWarning([&](const std::string& message) {
        std::lock_guard lock(mutex);
        warnings.push_back(message);
    });
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);

    // One helper at work at a time, yet a stuck one leaves room for the next.
    EXPECT_THROW(work.Run(On("a"), [&gate] { gate.Pass(); }), FileWorkLate);
    EXPECT_EQ(work.Run(On("c"), [] { return 3; }), 3);
    EXPECT_THROW(work.Run(On("b"), [&gate] { gate.Pass(); }), FileWorkLate);
    std::atomic<int> ran{0};
    EXPECT_THROW(work.Run(On("c"), [&ran] { ++ran; }), FileWorkLate);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(work.Stuck(), 2u);
    EXPECT_LE(work.Helpers(), 3u);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(warnings.size(), 3u);
        EXPECT_NE(warnings[2].find("Too many file systems did not answer in time"),
                  std::string::npos);
    }

    gate.Open();
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(work.Run(On("c"), [] { return 4; }), 4);
    EXPECT_EQ(work.Run(On("a"), [] { return 5; }), 5);
}

// A started job answers once: in time with its result, or late when it stops reading; a late
// job that answers afterwards still hands its result over. A job of a hung file system does
// not start.
TEST(FileWork, AStartedJobAnswersOnceAndALateResultIsStillHandedOver) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> heard;
    const auto hear = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        heard.push_back(what);
        cv.notify_all();
    };
    const auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return heard.size() >= count; });
    };
    FileWork work(Options(1s));
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);
    using Outcome = FileWork::Outcome<int>;

    ASSERT_TRUE(work.Start(
        On("quick"), [] { return 1; },
        [&](Outcome& o) { hear(o.late ? "late" : "quick " + std::to_string(*o.value)); },
        [&](Outcome&) { hear("quick again"); }));
    ASSERT_TRUE(waitFor(1));
    ASSERT_TRUE(work.Start(
        On("hung"),
        [&gate] {
            gate.Pass();
            return 2;
        },
        [&](Outcome& o) { hear(o.late ? "late" : "in time"); },
        [&](Outcome& o) { hear("afterwards " + std::to_string(*o.value)); }));
    ASSERT_TRUE(waitFor(2));
    EXPECT_FALSE(work.Start(
        On("hung"), [] { return 3; }, [&](Outcome&) { hear("never"); }));
    gate.Open();
    ASSERT_TRUE(waitFor(3));
    ASSERT_TRUE(work.WaitIdle(20s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"quick 1", "late", "afterwards 2"}));
}

}  // namespace
