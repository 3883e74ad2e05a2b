// File work: a job that reads nothing for the bound lets its caller go and holds its file
// system's later jobs off until a probe or it answers; a slow job that keeps reading is never
// cut; no job waits for, or fails because of, another file system.

#include "agent/commands/fileinfo/filework.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/file/fileprogress.h"
#include "tests/agent/mocks/hangingfileops.h"
#include "tests/winapi/testutil/scratchmount.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/files.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

using QelApp::FileCache::FilePlace;
using QelApp::FileCache::FileWork;
using QelApp::FileCache::FileWorkLate;
using QelApp::FileCache::FileWorkOptions;
using namespace std::chrono_literals;

FilePlace On(const std::string& fileSystem, const std::string& file = "file") {
    return FilePlace{fileSystem, "C:\\" + fileSystem + "\\" + file};
}

FileWorkOptions Options(std::chrono::milliseconds stall, std::size_t bounded = 4,
                        std::size_t whole = 2) {
    FileWorkOptions options;
    options.stall = stall;
    options.bounded = bounded;
    options.whole = whole;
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

bool WaitUntilFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool WaitUntil(const std::function<bool()>& done) {
    return WaitUntilFor(done, 20s);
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
    // One job at a time: one helper, taken again for each.
    EXPECT_LE(work.Helpers(), 2u);
}

// A clock that moves only when the test says: the bound is crossed exactly where it expects.
class FakeClock {
public:
    std::chrono::steady_clock::time_point Now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    void Advance(std::chrono::milliseconds by) {
        ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }

private:
    std::atomic<std::int64_t> ns_{1'000'000'000};
};

FileWorkOptions OnClock(const std::shared_ptr<FakeClock>& clock, std::chrono::milliseconds stall,
                        std::size_t bounded = 4, std::size_t whole = 2) {
    auto options = Options(stall, bounded, whole);
    options.clock = [clock] { return clock->Now(); };
    return options;
}

// What the answers of started jobs said, in order.
class Heard {
public:
    void Add(const std::string& what) {
        std::lock_guard lock(mutex_);
        heard_.push_back(what);
        cv_.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return heard_.size() >= count; });
    }
    std::vector<std::string> All() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> heard_;
};

// One file system stops answering: its caller is let go with one warning and the file
// system refuses; one probe at a time is let through meanwhile (once it has answered nothing
// for its wait, the other jobs fail at once), and once it answers the file system serves
// again, though the lost job is still out.
TEST(FileWork, AFileSystemThatDoesNotAnswerRefusesUntilAProbeAnswers) {
    auto clock = std::make_shared<FakeClock>();
    std::mutex mutex;
    std::vector<std::string> warnings;
    FileWork work(OnClock(clock, 5s));
    work.SetWarning([&](const std::string& message) {
        std::lock_guard lock(mutex);
        warnings.push_back(message);
    });
    Heard heard;  // before the gates: jobs answer it until they are released
    Testing::Gate lost;
    Testing::Gate probing;
    Testing::OpenOnExit<FileWork> releaseLost(lost, work);
    Testing::OpenOnExit<FileWork> releaseProbe(probing, work);
    using Outcome = FileWork::Outcome<int>;
    const auto hear = [&](const std::string& name) {
        return [&heard, name](Outcome& o) {
            heard.Add(name + (o.late ? " late" : " " + std::to_string(o.value.value_or(-1))));
        };
    };

    ASSERT_TRUE(work.Start(
        On("hung"),
        [&lost] {
            lost.Pass();
            return 1;
        },
        hear("lost")));
    ASSERT_TRUE(lost.WaitForPasses(1));
    clock->Advance(4999ms);
    work.Watch();
    EXPECT_EQ(work.Stuck(), 0u) << "given up before the bound";
    clock->Advance(1ms);
    work.Watch();
    ASSERT_TRUE(heard.WaitFor(1));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("'C:\\hung\\file' did not answer in time"), std::string::npos);
    }

    ASSERT_TRUE(work.Start(
        On("hung", "probe"),
        [&probing] {
            probing.Pass();
            return 2;
        },
        hear("probe")));
    ASSERT_TRUE(probing.WaitForPasses(1));
    clock->Advance(500ms);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        try {
            work.Run(On("hung", "other" + std::to_string(i)), [&ran] { ++ran; });
            ADD_FAILURE() << "a second job ran while the probe was out";
        } catch (const FileWorkLate& e) {
            EXPECT_STREQ(e.what(), "The file system of the file did not answer in time.");
        }
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(work.Run(On("other"), [] { return 7; }), 7);

    probing.Open();
    ASSERT_TRUE(heard.WaitFor(2));
    EXPECT_EQ(work.Run(On("hung", "other"), [] { return 8; }), 8);
    EXPECT_EQ(work.Stuck(), 1u);
    EXPECT_EQ(lost.Waiting(), 1);
    lost.Open();
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(heard.All(), (std::vector<std::string>{"lost late", "probe 2"}));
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

// A started job answers once: in time with its result, or late when it stops reading; a late
// job that answers afterwards still hands its result over. A whole-file job waits in a queue
// of its own, and one no longer wanted does not start or stops at its next piece.
TEST(FileWork, AStartedJobAnswersOnceAndALateResultIsStillHandedOver) {
    auto clock = std::make_shared<FakeClock>();
    FileWork work(OnClock(clock, 5s, 1, 1));
    Heard heard;
    std::atomic<bool> started{false};
    auto reading = std::make_shared<FileWork::Marks>();
    auto waiting = std::make_shared<FileWork::Marks>();
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);
    struct Stop {
        std::shared_ptr<FileWork::Marks> reading;
        ~Stop() { reading->cancelled = true; }
    } stop{reading};
    using Outcome = FileWork::Outcome<int>;

    ASSERT_TRUE(work.Start(
        On("quick"), [] { return 1; },
        [&](Outcome& o) { heard.Add(o.late ? "late" : "quick " + std::to_string(*o.value)); },
        [&](Outcome&) { heard.Add("quick again"); }));
    ASSERT_TRUE(heard.WaitFor(1));
    ASSERT_TRUE(work.Start(
        On("hung"),
        [&gate] {
            gate.Pass();
            return 2;
        },
        [&](Outcome& o) { heard.Add(o.late ? "late" : "in time"); },
        [&](Outcome& o) { heard.Add("afterwards " + std::to_string(*o.value)); }));
    ASSERT_TRUE(gate.WaitForPasses(1));
    clock->Advance(5s);
    work.Watch();
    ASSERT_TRUE(heard.WaitFor(2));
    gate.Open();
    ASSERT_TRUE(heard.WaitFor(3));
    ASSERT_TRUE(work.WaitIdle(20s));

    // One slot of each kind: a whole-file read at work holds no bounded job back, and a
    // second one waits for it.
    const auto wholeRead = [&started] {
        started = true;
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < bound) {
            Framework::HostFile::NoteFileProgress();
            std::this_thread::sleep_for(1ms);
        }
        return 0;
    };
    ASSERT_TRUE(work.Start(On("big"), wholeRead,
                           [&](Outcome& o) { heard.Add(o.error ? "whole stopped" : "whole read"); },
                           nullptr, {QelApp::FileCache::FileJobKind::Whole, reading}));
    ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
    started = false;
    ASSERT_TRUE(work.Start(On("big"), wholeRead,
                           [&](Outcome& o) { heard.Add(o.value ? "second read" : "second not"); },
                           nullptr, {QelApp::FileCache::FileJobKind::Whole, waiting}));
    std::atomic<int> bounded{0};
    ASSERT_TRUE(work.Start(
        On("big"), [] { return 9; }, [&](Outcome& o) { bounded = o.value.value_or(-1); }));
    EXPECT_TRUE(WaitUntil([&] { return bounded.load() != 0; }));
    EXPECT_EQ(bounded.load(), 9) << "a bounded job waited behind whole-file reads";
    waiting->cancelled = true;
    reading->cancelled = true;
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_FALSE(started.load()) << "a queued job no longer wanted started";
    // The two whole-file jobs answer in either order.
    auto all = heard.All();
    ASSERT_EQ(all.size(), 5u);
    std::sort(all.begin() + 3, all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"quick 1", "late", "afterwards 2", "second not",
                                             "whole stopped"}));
}

// The late answer comes first, even when the job returns while it is being given: its
// return is told once the late answer has been heard.
TEST(FileWork, AReturnAfterALateAnswerIsToldAfterIt) {
    auto clock = std::make_shared<FakeClock>();
    FileWork work(OnClock(clock, 5s));
    Testing::Gate gate;
    Testing::OpenOnExit<FileWork> release(gate, work);
    Heard heard;
    std::atomic<bool> returnTold{false};
    ASSERT_TRUE(work.Start(
        On("share"),
        [&gate] {
            gate.Pass();
            return 1;
        },
        [&](FileWork::Outcome<int>& o) {
            // The job returns while its late answer is given; its return must wait for it.
            gate.Open();
            WaitUntilFor([&] { return returnTold.load(); }, 1s);
            heard.Add(o.late ? "late" : "in time");
        },
        [&](FileWork::Outcome<int>&) {
            returnTold = true;
            heard.Add("returned");
        }));
    ASSERT_TRUE(gate.WaitForPasses(1));
    clock->Advance(5s);
    work.Watch();
    ASSERT_TRUE(heard.WaitFor(2));
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(heard.All(), (std::vector<std::string>{"late", "returned"}));
}

// A job on a file whose earlier job stopped answering would stop there too: it fails at once
// and is never the probe, while the file system's other files are probed and served; once
// the stuck job returns, the file is served again. A file is its id where it has one, else
// its path.
TEST(FileWork, AJobOnAFileWithAStuckJobFailsAtOnceUntilThatJobReturns) {
    auto clock = std::make_shared<FakeClock>();
    FileWork work(OnClock(clock, 5s));
    Testing::Gate lost;
    Testing::OpenOnExit<FileWork> release(lost, work);
    const FilePlace image{"fs", "C:\\fs\\app.exe", "7:42"};
    const FilePlace byPath{"fs", "C:\\fs\\tool.exe"};
    for (const auto& place : {image, byPath}) {
        ASSERT_TRUE(work.Start(
            place,
            [&lost] {
                lost.Pass();
                return 0;
            },
            [](FileWork::Outcome<int>&) {}));
    }
    ASSERT_TRUE(lost.WaitForPasses(2));
    clock->Advance(5s);
    work.Watch();
    ASSERT_EQ(work.Stuck(), 2u);

    struct Case {
        FilePlace place;
        bool served;
    };
    const Case cases[] = {
        {{"fs", "C:\\fs\\other-name.exe", "7:42"}, false},  // the same file by its id
        {{"fs", "C:\\fs\\tool.exe"}, false},                // the same path, no id
        {{"fs", "C:\\fs\\app.exe", "7:43"}, true},  // another file now at the stuck one's path
        {{"fs", "C:\\fs\\other.exe"}, true},
        {{"elsewhere", "C:\\fs\\tool.exe"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place.fileSystem + " " + c.place.file + " " + c.place.id);
        // Run, not Start: a job refused at once throws, one served (the first as the probe,
        // which opens the file system) answers.
        try {
            EXPECT_EQ(work.Run(c.place, [] { return 1; }), 1);
            EXPECT_TRUE(c.served);
        } catch (const FileWorkLate&) {
            EXPECT_FALSE(c.served);
        }
    }
    lost.Open();
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(work.Run(image, [] { return 2; }), 2);
    EXPECT_EQ(work.Run(byPath, [] { return 3; }), 3);
}

// A job with a deadline that has not answered by then is answered late, queued or at work,
// and goes on: its marks are left alone, the one at work keeps its slot and reads on, the
// queued one keeps its place and runs when the slot frees, and what each returns goes to its
// late answer.
TEST(FileWork, AJobPastItsDeadlineIsAnsweredLateAndGoesOnQueuedOrAtWork) {
    auto clock = std::make_shared<FakeClock>();
    // A stall bound far away: only the deadlines act here.
    FileWork work(OnClock(clock, 1h, 1, 1));
    Heard heard;
    Testing::Gate reading;
    Testing::OpenOnExit<FileWork> release(reading, work);
    using Outcome = FileWork::Outcome<int>;
    auto atWork = std::make_shared<FileWork::Marks>();
    auto queued = std::make_shared<FileWork::Marks>();
    std::atomic<bool> queuedRanBeside{false};
    const auto hear = [&heard](const std::string& name,
                               const std::shared_ptr<FileWork::Marks>& marks) {
        return [&heard, name, marks](Outcome& o) {
            heard.Add(name +
                      (o.pastDeadline ? " past its deadline"
                       : o.late       ? " late"
                       : o.value      ? " " + std::to_string(*o.value)
                                      : " not run") +
                      (marks->cancelled ? " cancelled" : ""));
        };
    };
    const auto start = work.Now();
    ASSERT_TRUE(work.Start(On("fs"),
                           [&reading] {
                               reading.Pass();
                               return 1;
                           },
                           hear("at work", atWork), hear("at work returned", atWork),
                           {QelApp::FileCache::FileJobKind::Bounded, atWork, start + 60s}));
    ASSERT_TRUE(reading.WaitForPasses(1));
    ASSERT_TRUE(work.Start(On("fs"),
                           [&reading, &queuedRanBeside] {
                               queuedRanBeside = reading.Waiting() != 0;
                               return 2;
                           },
                           hear("queued", queued), hear("queued returned", queued),
                           {QelApp::FileCache::FileJobKind::Bounded, queued, start + 30s}));

    clock->Advance(30s - 1ms);
    work.Watch();
    EXPECT_TRUE(heard.All().empty()) << "answered before its deadline";
    clock->Advance(1ms);
    work.Watch();
    ASSERT_TRUE(heard.WaitFor(1));
    clock->Advance(30s);
    work.Watch();
    ASSERT_TRUE(heard.WaitFor(2));
    EXPECT_EQ(heard.All(),
              (std::vector<std::string>{"queued past its deadline", "at work past its deadline"}));
    // Both go on: the one at work holds the lane's one bounded slot, the queued one waits for
    // it (its overflow bound far away too).
    EXPECT_FALSE(atWork->cancelled.load());
    EXPECT_FALSE(queued->cancelled.load());
    EXPECT_EQ(reading.Waiting(), 1);
    reading.Open();
    ASSERT_TRUE(heard.WaitFor(4));
    ASSERT_TRUE(work.WaitIdle(20s));
    EXPECT_FALSE(queuedRanBeside.load());
    // The two returns are told in either order.
    auto all = heard.All();
    std::sort(all.begin() + 2, all.end());
    EXPECT_EQ(all,
              (std::vector<std::string>{"queued past its deadline", "at work past its deadline",
                                        "at work returned 1", "queued returned 2"}));
    EXPECT_EQ(work.Stuck(), 0u);
}

// A lane that gives a job up drops its queued jobs unread, and tells each so, once: one not
// answered yet in its answer, one answered past its deadline in its late answer. None of them
// runs, and nothing more is told of them.
TEST(FileWork, AJobDroppedFromItsQueueIsToldItWasNotRead) {
    auto clock = std::make_shared<FakeClock>();
    FileWork work(OnClock(clock, 5s, 1, 1));
    Heard heard;
    Testing::Gate stalled;
    Testing::OpenOnExit<FileWork> release(stalled, work);
    using Outcome = FileWork::Outcome<int>;
    const auto hear = [&heard](const std::string& name) {
        return [&heard, name](Outcome& o) {
            heard.Add(name + (o.unread         ? " unread"
                              : o.pastDeadline ? " past its deadline"
                              : o.late         ? " late"
                              : o.value        ? " " + std::to_string(*o.value)
                                               : " not run"));
        };
    };
    std::atomic<int> ran{0};
    ASSERT_TRUE(work.Start(
        On("fs"),
        [&stalled] {
            stalled.Pass();
            return 1;
        },
        hear("stalled"), hear("stalled returned")));
    ASSERT_TRUE(stalled.WaitForPasses(1));
    // Queued behind it, well within the wait that would take an overflow slot.
    clock->Advance(3s);
    work.Watch();
    const auto queue = [&](const std::string& name,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
        return work.Start(On("fs", name),
                          [&ran] {
                              ++ran;
                              return 2;
                          },
                          hear(name), hear(name + " returned"),
                          {QelApp::FileCache::FileJobKind::Bounded,
                           std::make_shared<FileWork::Marks>(), deadline});
    };
    ASSERT_TRUE(queue("due", work.Now() + 1s));
    ASSERT_TRUE(queue("queued", std::nullopt));
    clock->Advance(1s);
    work.Watch();
    ASSERT_TRUE(heard.WaitFor(1));
    clock->Advance(1s);
    work.Watch();
    ASSERT_TRUE(heard.WaitFor(4));
    stalled.Open();
    ASSERT_TRUE(heard.WaitFor(5));
    ASSERT_TRUE(work.WaitIdle(20s));
    auto all = heard.All();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], "due past its deadline");
    // The give-up and the two drops are told in one pass, in either order; the return last.
    std::sort(all.begin() + 1, all.begin() + 4);
    EXPECT_EQ(all,
              (std::vector<std::string>{"due past its deadline", "due returned unread",
                                        "queued unread", "stalled late", "stalled returned 1"}));
    EXPECT_EQ(ran.load(), 0);
}

// A probe that does not answer either is given up as any job: it counts as stuck, and the
// next job of its file system probes; one that answers opens it. The lane's stuck jobs stay
// bounded: once as many are stuck as it has slots, none is let through until one returns.
TEST(FileWork, AProbeGivenUpLetsTheNextJobProbe) {
    auto clock = std::make_shared<FakeClock>();
    FileWork work(OnClock(clock, 5s, 1, 2));  // three stuck jobs shut the lane
    Testing::Gate lost, lostB, lostC;
    struct OpenAll {
        std::vector<Testing::Gate*> gates;
        FileWork& work;
        ~OpenAll() {
            for (auto* gate : gates) gate->Open();
            work.WaitIdle(30s);
        }
    } release{{&lost, &lostB, &lostC}, work};
    const auto hang = [&work, &clock](Testing::Gate& gate, const std::string& file) {
        ASSERT_TRUE(work.Start(
            On("share", file),
            [&gate] {
                gate.Pass();
                return 0;
            },
            [](FileWork::Outcome<int>&) {}));
        ASSERT_TRUE(gate.WaitForPasses(1));
        clock->Advance(5s);
        work.Watch();
    };
    const auto serves = [&work](const std::string& file) {
        try {
            return work.Run(On("share", file), [] { return 1; }) == 1;
        } catch (const FileWorkLate&) {
            return false;
        }
    };

    hang(lost, "lost");
    ASSERT_EQ(work.Stuck(), 1u);
    hang(lostB, "lostB");  // let through as the probe, and lost too
    ASSERT_EQ(work.Stuck(), 2u);
    EXPECT_TRUE(serves("a")) << "the probe given up still held the file system's turn";
    EXPECT_TRUE(serves("b"));
    EXPECT_FALSE(serves("lost"));
    EXPECT_FALSE(serves("lostB"));

    hang(lostC, "lostC");
    ASSERT_EQ(work.Stuck(), 3u);
    EXPECT_FALSE(serves("c")) << "a probe let through past the lane's bound on stuck jobs";
    lostB.Open();
    EXPECT_TRUE(WaitUntil([&] { return work.Stuck() == 2u; }));
    EXPECT_TRUE(serves("c"));
    EXPECT_TRUE(serves("lostB"));
}

// A job of one file is given up; then two jobs of other files of its file system start at
// once: the first probes, and the second waits for what it finds, unstarted. It is read once
// the probe answers: the probe's return, or any call answered for it while it reads on. When
// the probe has answered nothing for its wait, it is answered late, not before, later jobs
// fail at once, and the probe's answer opens the file system again.
TEST(FileWork, AJobThatComesWhileTheProbeIsOutWaitsForWhatItFinds) {
    enum class Probe { Returns, AnswersAndReadsOn, AnswersPastItsWait };
    for (const auto probeDoes :
         {Probe::Returns, Probe::AnswersAndReadsOn, Probe::AnswersPastItsWait}) {
        const bool probeAnswers = probeDoes == Probe::Returns;
        SCOPED_TRACE(probeDoes == Probe::Returns             ? "the probe answers"
                     : probeDoes == Probe::AnswersAndReadsOn ? "the probe answers and reads on"
                                                             : "the probe answers past its wait");
        auto clock = std::make_shared<FakeClock>();
        FileWork work(OnClock(clock, 5s));
        Heard heard;
        Testing::Gate lost, probe;
        std::atomic<bool> secondRan{false};
        struct OpenAll {
            Testing::Gate& lost;
            Testing::Gate& probe;
            FileWork& work;
            ~OpenAll() {
                lost.Open();
                probe.Open();
                work.WaitIdle(30s);
            }
        } release{lost, probe, work};
        const auto hear = [&heard](const std::string& name) {
            return [&heard, name](FileWork::Outcome<int>& o) {
                heard.Add(name + (o.late ? " late" : " " + std::to_string(o.value.value_or(-1))));
            };
        };
        // What was heard, the answers after the first in any order.
        const auto sorted = [&heard] {
            auto all = heard.All();
            std::sort(all.begin() + 1, all.end());
            return all;
        };

        ASSERT_TRUE(work.Start(
            On("share", "lost"),
            [&lost] {
                lost.Pass();
                return 0;
            },
            hear("lost")));
        ASSERT_TRUE(lost.WaitForPasses(1));
        clock->Advance(5s);
        work.Watch();
        ASSERT_TRUE(heard.WaitFor(1));

        ASSERT_TRUE(work.Start(
            On("share", "first"),
            [&probe, probeDoes] {
                if (probeDoes == Probe::AnswersAndReadsOn) Framework::HostFile::NoteFileProgress();
                probe.Pass();
                return 1;
            },
            hear("first")));
        ASSERT_TRUE(work.Start(
            On("share", "second"),
            [&secondRan] {
                secondRan = true;
                return 2;
            },
            hear("second")))
            << "refused while the probe was out";
        EXPECT_EQ(work.Running(), 2u) << "a second job ran beside the probe";
        ASSERT_TRUE(probe.WaitForPasses(1));
        if (probeAnswers) {
            probe.Open();
            ASSERT_TRUE(heard.WaitFor(3));
            EXPECT_EQ(sorted(), (std::vector<std::string>{"lost late", "first 1", "second 2"}));
            continue;
        }
        if (probeDoes == Probe::AnswersAndReadsOn) {
            // Its file system answers: the second is read while the probe reads on, and the
            // probe's wait refuses nothing.
            work.Watch();
            ASSERT_TRUE(heard.WaitFor(2));
            clock->Advance(1s);
            work.Watch();
            EXPECT_EQ(work.Run(On("share", "third"), [] { return 3; }), 3);
            probe.Open();
            ASSERT_TRUE(heard.WaitFor(3));
            EXPECT_EQ(heard.All(), (std::vector<std::string>{"lost late", "second 2", "first 1"}));
            continue;
        }
        clock->Advance(499ms);
        work.Watch();
        EXPECT_EQ(heard.All().size(), 1u) << "answered within the probe's wait";
        clock->Advance(1ms);
        work.Watch();
        ASSERT_TRUE(heard.WaitFor(2));
        EXPECT_EQ(heard.All(), (std::vector<std::string>{"lost late", "second late"}));
        EXPECT_FALSE(secondRan.load());
        EXPECT_FALSE(work.Start(
            On("share", "third"), [] { return 3; }, hear("third")));
        probe.Open();
        ASSERT_TRUE(heard.WaitFor(3));
        EXPECT_EQ(work.Run(On("share", "third"), [] { return 3; }), 3);
        EXPECT_EQ(heard.All(), (std::vector<std::string>{"lost late", "second late", "first 1"}));
    }
}

// A probe given up that returns later opens its file system, and leaves the probe let through
// since as it is: when the file system refuses again, that probe, reading on, is what shows it
// answers, and the jobs of its other files are served while it reads.
TEST(FileWork, AProbeThatReturnsLateLeavesTheNewerProbeWhoseReadsOpenItsFileSystem) {
    auto clock = std::make_shared<FakeClock>();
    FileWork work(OnClock(clock, 5s));
    Testing::Gate lost, lateProbe, again;
    std::atomic<int> reading{0};
    std::atomic<bool> open{false};
    struct OpenAll {
        std::vector<Testing::Gate*> gates;
        std::atomic<bool>& open;
        FileWork& work;
        ~OpenAll() {
            for (auto* gate : gates) gate->Open();
            open = true;
            work.WaitIdle(30s);
        }
    } release{{&lost, &lateProbe, &again}, open, work};
    const auto hang = [&work](Testing::Gate& gate, const std::string& file) {
        return work.Start(
            On("share", file),
            [&gate] {
                gate.Pass();
                return 0;
            },
            [](FileWork::Outcome<int>&) {});
    };
    const auto serves = [&work](const std::string& file) {
        try {
            return work.Run(On("share", file), [] { return 1; }) == 1;
        } catch (const FileWorkLate&) {
            return false;
        }
    };

    ASSERT_TRUE(hang(lost, "lost"));
    ASSERT_TRUE(lost.WaitForPasses(1));
    clock->Advance(5s);
    work.Watch();
    ASSERT_TRUE(hang(lateProbe, "late probe"));
    ASSERT_TRUE(lateProbe.WaitForPasses(1));
    clock->Advance(5s);
    work.Watch();
    ASSERT_EQ(work.Stuck(), 2u);
    // The newer probe reads on, slowly: never given up.
    auto newer = std::make_shared<FileWork::Marks>();
    ASSERT_TRUE(work.Start(
        On("share", "newer probe"),
        [&] {
            ReadUntilOpen(reading, open);
            return 0;
        },
        [](FileWork::Outcome<int>&) {}, nullptr, {QelApp::FileCache::FileJobKind::Bounded, newer}));
    ASSERT_TRUE(WaitUntil([&] { return reading.load() == 1; }));
    lateProbe.Open();
    ASSERT_TRUE(WaitUntil([&] { return work.Stuck() == 1u; }));
    // Open again: a job there is not held back; it stops answering and is given up.
    ASSERT_TRUE(hang(again, "again"));
    ASSERT_TRUE(again.WaitForPasses(1));
    clock->Advance(5s);
    const auto seen = newer->progress.load();
    ASSERT_TRUE(WaitUntil([&] { return newer->progress.load() != seen; }));
    work.Watch();
    ASSERT_EQ(work.Stuck(), 2u);
    EXPECT_TRUE(serves("next")) << "refused while the probe out reads on";
    EXPECT_FALSE(serves("again")) << "a file with a stuck job served";
    open = true;
    EXPECT_TRUE(WaitUntil([&] { return work.Running() == 2u; }));
    EXPECT_TRUE(serves("next"));
}

// A bounded job that waited its turn for the stall bound behind slow reads takes an overflow
// slot of its own; with every overflow slot held it keeps its place, however long, and starts
// as soon as one frees. Nothing is answered late: the slow reads are never cut.
// Slow reads on one lane of work on a clock that moves when the test says: each reads on until
// the test opens it, and what the answers say is heard.
struct SlowReads {
    explicit SlowReads(std::size_t bounded) : work(OnClock(clock, 5s, bounded, 1)) {}
    ~SlowReads() {
        for (auto& one : open) one = true;
        work.WaitIdle(30s);
    }
    SlowReads(const SlowReads&) = delete;
    SlowReads& operator=(const SlowReads&) = delete;

    std::function<void(FileWork::Outcome<int>&)> Hear(const std::string& name) {
        return [this, name](FileWork::Outcome<int>& o) {
            heard.Add(name + (o.late ? " late" : "") + (o.busy ? " busy" : ""));
        };
    }
    // A read that goes on until open[i] is set, i its place among the reads started.
    bool Slow(const std::string& name, bool turnWithinStall = false) {
        marks.push_back(std::make_shared<FileWork::Marks>());
        auto& mine = open.emplace_back(false);
        FileWork::JobSpec spec{QelApp::FileCache::FileJobKind::Bounded, marks.back()};
        spec.turnWithinStall = turnWithinStall;
        return work.Start(
            On("share", name),
            [this, &mine] {
                ReadUntilOpen(reading, mine);
                return 0;
            },
            Hear(name), nullptr, spec);
    }
    // The watch looks once every read at work has read since the clock moved.
    void Pass(std::chrono::milliseconds by) {
        std::vector<std::uint64_t> seen;
        clock->Advance(by);
        for (const auto& one : marks) seen.push_back(one->progress.load());
        EXPECT_TRUE(WaitUntil([&] {
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (seen[i] != 0 && !open[i] && marks[i]->progress.load() == seen[i]) return false;
            }
            return true;
        }));
        work.Watch();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Heard heard;
    std::atomic<int> reading{0};
    std::deque<std::atomic<bool>> open;  // one per slow read
    std::vector<std::shared_ptr<FileWork::Marks>> marks;
    FileWork work;  // last: its helpers are done before the rest goes
};

TEST(FileWork, ABoundedJobQueuedForTheBoundTakesAnOverflowSlotOrKeepsItsPlace) {
    SlowReads reads(1);  // two overflow slots
    auto& [clock, heard, reading, open, marks, work] = reads;
    const auto hear = [&reads](const std::string& name) { return reads.Hear(name); };
    const auto slow = [&reads](const std::string& name) { ASSERT_TRUE(reads.Slow(name)); };
    const auto pass = [&reads](std::chrono::milliseconds by) { reads.Pass(by); };
    std::optional<std::chrono::steady_clock::time_point> smallRanAt;
    std::atomic<bool> waitingRan{false};

    slow("slow1");
    ASSERT_TRUE(WaitUntil([&] { return reading.load() == 1; }));
    const auto queuedAt = clock->Now();
    ASSERT_TRUE(work.Start(
        On("share", "small"),
        [&] {
            smallRanAt = clock->Now();
            return 1;
        },
        hear("small")));
    pass(4999ms);
    pass(1ms);
    ASSERT_TRUE(heard.WaitFor(1));
    EXPECT_EQ(heard.All().back(), "small");
    ASSERT_TRUE(smallRanAt);
    EXPECT_EQ(*smallRanAt - queuedAt, 5s) << "it left the queue before the bound";

    slow("slow2");
    slow("slow3");
    pass(5s);
    ASSERT_TRUE(WaitUntil([&] { return reading.load() == 3; }));
    ASSERT_TRUE(work.Start(
        On("share", "waits"),
        [&waitingRan] {
            waitingRan = true;
            return 1;
        },
        hear("waits")));
    for (int i = 0; i < 6; ++i) pass(5s);
    EXPECT_EQ(heard.All().size(), 1u) << "a job whose file system answers was answered late";
    EXPECT_FALSE(waitingRan.load());
    // An overflow slot frees: it starts at once, with no look of the watch.
    open[1] = true;
    ASSERT_TRUE(heard.WaitFor(3));
    EXPECT_TRUE(waitingRan.load());
    for (auto& one : open) one = true;
    ASSERT_TRUE(heard.WaitFor(5));
    EXPECT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(work.Stuck(), 0u);
    auto all = heard.All();
    std::sort(all.begin() + 1, all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"small", "slow1", "slow2", "slow3", "waits"}));
}

// A job that waits its turn at most the stall bound, queued while every slot of its lane
// (overflow ones too) is held by slow reads, leaves the queue unread at the bound, answered as
// busy; a job beside it that waits its turn keeps its place. One whose turn comes within the
// bound reads under the stall bound as any job, however long.
TEST(FileWork, AJobThatWaitsItsTurnAtMostTheBoundLeavesAFullLaneUnreadAsBusy) {
    SlowReads reads(1);  // one bounded and two overflow slots
    auto& [clock, heard, reading, open, marks, work] = reads;
    const auto start = [&reads](const std::string& name, bool turnWithinStall) {
        return reads.Slow(name, turnWithinStall);
    };
    const auto pass = [&reads](std::chrono::milliseconds by) { reads.Pass(by); };

    for (const char* name : {"slow1", "slow2", "slow3"}) ASSERT_TRUE(start(name, false));
    pass(5s);
    ASSERT_TRUE(WaitUntil([&] { return reading.load() == 3; }));
    ASSERT_TRUE(start("busy", true));
    ASSERT_TRUE(start("waits", false));
    pass(4999ms);
    EXPECT_TRUE(heard.All().empty()) << "answered before its bound";
    pass(1ms);
    ASSERT_TRUE(heard.WaitFor(1));
    EXPECT_EQ(heard.All(), (std::vector<std::string>{"busy late busy"}));

    // A slot frees: the job that waits its turn takes it; it frees again within the bound.
    ASSERT_TRUE(start("turn", true));
    open[0] = true;
    ASSERT_TRUE(WaitUntil([&] { return reading.load() == 4; }));
    pass(2s);
    open[4] = true;
    ASSERT_TRUE(WaitUntil([&] { return reading.load() == 5; }));
    for (int i = 0; i < 4; ++i) pass(5s);
    open[5] = true;
    ASSERT_TRUE(heard.WaitFor(4));
    for (auto& one : open) one = true;
    ASSERT_TRUE(heard.WaitFor(6));
    EXPECT_TRUE(work.WaitIdle(20s));
    EXPECT_EQ(reading.load(), 5) << "the busy job was read";
    auto all = heard.All();
    std::sort(all.begin() + 1, all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"busy late busy", "slow1", "slow2", "slow3", "turn",
                                             "waits"}));
}

// Slow is not stuck: a job whose file calls each answer well within the bound, but that
// reads no byte, is never cut however long it takes; one whose calls stop answering is.
TEST(FileWork, AJobWhoseFileCallsKeepAnsweringIsNeverCut) {
    TestUtil::TempDir dir;
    std::ofstream(std::filesystem::path(dir.path()) / "a") << "a";
    auto clock = std::make_shared<FakeClock>();
    FileWork work(OnClock(clock, 1s, 1, 1));
    struct Case {
        const char* what;
        std::string file;  // looked at before each move of the clock; none: no call at all
        bool late;
    };
    const Case cases[] = {
        {"calls that answer", WinPath(std::filesystem::path(dir.path()) / "a"), false},
        {"calls that answer that there is no such file",
         WinPath(std::filesystem::path(dir.path()) / "none"), false},
        {"no call answers", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> heard{0};  // 1 in time, 2 late
        // Ten calls, each answering 0.4 s after the last on the work's clock: 4 s in all.
        ASSERT_TRUE(work.Start(
            On(c.what),
            [&clock, &work, file = c.file] {
                for (int i = 0; i < 10; ++i) {
                    if (!file.empty()) {
                        WinApi::WIN32_FILE_ATTRIBUTE_DATA data{};
                        WinApi::GetFileAttributesExW(WinApi::Utf8To16(file).c_str(),
                                                     WinApi::GetFileExInfoStandard, &data);
                    }
                    clock->Advance(400ms);
                    work.Watch();
                }
                return 0;
            },
            [&heard](FileWork::Outcome<int>& o) { heard = o.late ? 2 : 1; }));
        ASSERT_TRUE(work.WaitIdle(20s));
        EXPECT_EQ(heard.load(), c.late ? 2 : 1);
    }
}

// A model of file work on a clock of its own: file systems of each kind (17 that stall
// outright among them), processes started in bursts on them, some of which end early, a
// request lost on one file system and a second one there let through as its probe, more slow
// reads on one file system than it has slots, with small jobs behind them, several slow file
// systems each with more reads queued than all its slots, a read that trickles past the
// judgement bound, and a process whose image changes while its read is under way (its read
// dropped, a new one due when the first was). After every step: a job of a healthy file system
// has started and answered without waiting for the clock; a job of a file system that
// answers, slowly too, is never answered late before its deadline, started or not; an answer
// is never later than its own read (late only once its own job read nothing for the bound)
// and a job that reads is never cut; a bounded job starts once its lane has a free bounded
// slot, whatever the whole-file slots do, and waits in a queue past the stall bound only while
// its lane holds all its bounded and overflow slots; no judgement (a bounded job, due 60 s
// after its process started) answers after its deadline; a read past its deadline that ends
// is handed on; threads stay within the lanes, however many jobs came; lost requests refuse
// their file system for no longer than a probe each; and no read goes on for a process that
// has ended or changed its image.
enum class Disk { Healthy, Slow, DataStalled, AttributesStalled, OneFileLost, Huge, Stalled };

class FileWorkModel : public ::testing::TestWithParam<unsigned> {
protected:
    struct Job {
        int id = 0;
        Disk disk = Disk::Healthy;
        std::string fileSystem;
        bool whole = false;
        bool lost = false;  // a request of its file system that never answers
        std::shared_ptr<FileWork::Marks> marks = std::make_shared<FileWork::Marks>();
        std::chrono::steady_clock::time_point submitted;
        std::optional<std::chrono::steady_clock::time_point> deadline;  // a judgement's
        std::atomic<bool> started{false};
        std::atomic<bool> returned{false};
        std::atomic<int> pieces{0};  // pieces the job was fed and read
        bool refused = false;
        std::atomic<bool> answered{false};
        std::atomic<bool> late{false};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> pastDeadline{false};  // answered late as its deadline passed
        std::atomic<bool> handedOn{false};      // its result reached its late answer
        std::chrono::steady_clock::time_point answeredAt;
        int piecesToRead = 0;  // slow reads end after these
        // A read that trickles: it reads on until the clock reaches this.
        std::optional<std::chrono::steady_clock::time_point> readUntil;
        bool afterLost = false;  // submitted once both lost requests were given up
    };

    static constexpr auto kStall = std::chrono::milliseconds(5000);
    static constexpr auto kJudgedWithin = std::chrono::seconds(60);
    static constexpr std::size_t kBounded = 3;
    static constexpr std::size_t kWhole = 1;
    static constexpr int kStalledFileSystems = 17;
    // Reads on the slow file system that outlast many bounds, more than its bounded slots.
    static constexpr int kLongReads = static_cast<int>(kBounded) + 2;
    static constexpr int kLongPieces = 45;
    // File systems that answer slowly, each with more reads than its bounded and overflow slots.
    static constexpr int kSlowFileSystems = 3;
    static constexpr int kReadsEach = 4 * static_cast<int>(kBounded);
    // Every wait on the test's side of the jobs is bounded: a fault fails, never hangs.
    static constexpr auto kWaitBound = std::chrono::seconds(60);

    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
        EXPECT_TRUE(work.WaitIdle(30s));
    }

    static std::string NameOf(Disk disk) { return "disk" + std::to_string(static_cast<int>(disk)); }

    // What a job does on its file system; pieces come when the test feeds them.
    int Read(Job& job) {
        std::unique_lock lock(mutex);
        job.started = true;  // under the lock: a feed counts it only with its first piece due
        const auto untilReleased = [&] { cv.wait_for(lock, kWaitBound, [&] { return released; }); };
        const auto waitFeed = [&](int had) {
            cv.wait_for(lock, kWaitBound, [&] { return released || feeds > had; });
        };
        switch (job.disk) {
            case Disk::Healthy:
                break;
            case Disk::OneFileLost:
                if (job.lost) untilReleased();
                break;
            case Disk::AttributesStalled:
            case Disk::Stalled:
                untilReleased();
                break;
            case Disk::DataStalled:
                lock.unlock();
                Framework::HostFile::NoteFileProgress();
                lock.lock();
                untilReleased();
                break;
            case Disk::Slow:
            case Disk::Huge:
                // The first piece at once, then one for each feed.
                for (int had = feeds + 1;
                     !released && (job.whole || job.pieces < job.piecesToRead ||
                                   (job.readUntil && clock->Now() < *job.readUntil));) {
                    if (had > feeds) {
                        had = feeds;
                    } else {
                        waitFeed(had);
                        had = feeds;
                    }
                    lock.unlock();
                    Framework::HostFile::NoteFileProgress();  // throws once no longer wanted
                    lock.lock();
                    ++job.pieces;
                    cv.notify_all();
                }
                break;
        }
        return job.id;
    }

    std::shared_ptr<Job> Submit(
        Disk disk, bool whole, std::string fileSystem = {}, int pieces = 0,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
        std::optional<std::chrono::milliseconds> trickleFor = std::nullopt) {
        auto job = std::make_shared<Job>();
        job->id = static_cast<int>(jobs.size());
        job->disk = disk;
        job->fileSystem = fileSystem.empty() ? NameOf(disk) : std::move(fileSystem);
        job->whole = whole;
        if (disk == Disk::OneFileLost) {
            // The first request, and the first once it was given up: the probe.
            if (!lostJob) {
                job->lost = true;
                lostJob = job;
            } else if (lostGivenUp && !lostBJob) {
                job->lost = true;
                lostBJob = job;
            }
        }
        job->piecesToRead = pieces != 0 ? pieces : 1 + static_cast<int>(random() % 4);
        job->afterLost = lostBGivenUp;
        job->submitted = clock->Now();
        if (!job->whole) job->deadline = deadline.value_or(job->submitted + kJudgedWithin);
        if (trickleFor) job->readUntil = job->submitted + *trickleFor;
        jobs.push_back(job);
        using Outcome = FileWork::Outcome<int>;
        const auto answer = [this, job](Outcome& outcome) {
            std::lock_guard lock(mutex);
            if (outcome.pastDeadline && !job->started) ++queuedPastDeadline;
            job->late = outcome.late;
            job->pastDeadline = outcome.pastDeadline;
            job->answeredAt = clock->Now();
            job->answered = true;
            cv.notify_all();
        };
        const auto returned = [job](Outcome& outcome) {
            if (outcome.value) job->handedOn = true;
        };
        job->refused = !work.Start(
            FilePlace{job->fileSystem, "C:\\" + job->fileSystem + "\\" + std::to_string(job->id)},
            [this, job] {
                struct Returned {
                    Job& job;
                    ~Returned() { job.returned = true; }
                } returned{*job};
                return Read(*job);
            },
            answer, returned,
            {job->whole ? QelApp::FileCache::FileJobKind::Whole
                        : QelApp::FileCache::FileJobKind::Bounded,
             job->marks, job->deadline});
        return job;
    }

    // One piece for every read that keeps reading, then until the running ones read it. The
    // progress the watch sees is counted here too, so that a helper the host has not run yet
    // is not taken for a stalled file system.
    void Feed() {
        std::unique_lock lock(mutex);
        std::vector<std::pair<Job*, int>> reading;
        for (const auto& job : jobs) {
            if ((job->disk == Disk::Slow || job->disk == Disk::Huge) && !job->cancelled) {
                ++job->marks->progress;
            }
            if ((job->disk == Disk::Slow || job->disk == Disk::Huge) && job->started &&
                !job->returned && !job->cancelled) {
                reading.emplace_back(job.get(), job->pieces.load());
            }
        }
        ++feeds;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] {
            return std::all_of(reading.begin(), reading.end(), [](const auto& read) {
                return read.first->pieces > read.second || read.first->returned;
            });
        }));
    }

    // Bounded jobs of a file system that have started and not returned: at least those hold
    // its bounded slots (and its overflow and spare ones, and stuck ones none).
    std::size_t BoundedAtWork(const std::string& fileSystem) {
        return static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), [&](const auto& j) {
            return j->fileSystem == fileSystem && !j->whole && j->started && !j->returned;
        }));
    }

    void CheckInvariants(int step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto now = clock->Now();
        for (const auto& job : jobs) {
            // A file system that answers: started and answered with no move of the clock,
            // never late, never refused; where requests were lost, once both were given up
            // and a probe answered (the jobs queued when one was given up fail with it).
            if (job->disk == Disk::Healthy ||
                (job->disk == Disk::OneFileLost && !job->lost && job->afterLost)) {
                EXPECT_FALSE(job->refused) << "job " << job->id;
                if (job->refused) continue;
                EXPECT_TRUE(WaitUntil([&] { return job->answered.load(); })) << "job " << job->id;
                EXPECT_FALSE(job->late) << "job " << job->id;
            }
            if (job->refused) continue;
            const bool reads = job->disk == Disk::Slow || job->disk == Disk::Huge;
            // A file system that answers, slowly too: late only past its deadline, queued or at
            // work, and then as past it.
            if ((reads || job->disk == Disk::Healthy) && job->answered && job->late) {
                EXPECT_TRUE(job->pastDeadline && job->deadline && job->answeredAt >= *job->deadline)
                    << "job " << job->id << " of a file system that answers was answered late";
            }
            // Late only once its own read gave nothing for the bound.
            if (job->answered && job->late && job->started) {
                EXPECT_GE(job->answeredAt - job->submitted, kStall) << "job " << job->id;
            }
            // A read no longer wanted has stopped at its next piece.
            if (job->cancelled && job->started && reads) {
                EXPECT_TRUE(WaitUntil([&] { return job->returned.load(); })) << "job " << job->id;
            }
            // A read past its deadline that ends is handed on, read to its end.
            if (job->pastDeadline && job->returned && !job->cancelled && reads) {
                EXPECT_TRUE(WaitUntil([&] { return job->handedOn.load(); }))
                    << "job " << job->id << " read past its deadline was not handed on";
                EXPECT_TRUE(job->pieces >= job->piecesToRead) << "job " << job->id;
            }
            if (job->whole) continue;
            // A bounded job starts once its lane has a free bounded slot.
            EXPECT_TRUE(WaitUntil([&] {
                return job->started || (job->answered && !job->pastDeadline) ||
                       BoundedAtWork(job->fileSystem) >= kBounded;
            })) << "job "
                << job->id << " waits while its lane has a free bounded slot";
            // Past the bound it waits its turn only while every slot of its lane is held.
            if (now - job->submitted >= kStall) {
                if (!job->started && !job->answered) ++waitedPastBound;
                EXPECT_TRUE(WaitUntil([&] {
                    return job->started || (job->answered && !job->pastDeadline) ||
                           BoundedAtWork(job->fileSystem) >= 3 * kBounded;
                })) << "job "
                    << job->id << " waited in its queue past the bound beside a free slot";
            }
            // It is judged by its deadline.
            if (job->deadline && now >= *job->deadline) {
                EXPECT_TRUE(WaitUntil([&] { return job->answered.load(); }))
                    << "job " << job->id << " not answered by its deadline";
            }
        }
        // A probe of the lost requests' file system answers at once: it refuses no longer.
        // The first one there after the first lost request was given up is lost too.
        if (lostGivenUp && (!lostBJob || lostBGivenUp)) {
            const auto probe = Submit(Disk::OneFileLost, false);
            EXPECT_FALSE(probe->refused);
            if (!probe->lost && !probe->refused) {
                EXPECT_TRUE(WaitUntil([&] { return probe->answered.load(); }));
                EXPECT_FALSE(probe->late);
            }
        }
        // Threads: each lane holds at most its slots (bounded, overflow, whole, the probe's
        // spare) at work, and stuck jobs fewer than its bounded and whole slots plus those at
        // work when the last one was given up, whatever the number of jobs and of lanes.
        std::vector<std::string> lanes;
        for (const auto& job : jobs) lanes.push_back(job->fileSystem);
        std::sort(lanes.begin(), lanes.end());
        lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());
        const std::size_t atWork = 3 * kBounded + kWhole + 1;
        const std::size_t stuck = kBounded + kWhole - 1 + atWork;
        EXPECT_LE(work.Helpers(), lanes.size() * (atWork + stuck));
        EXPECT_LE(work.Stuck(), lanes.size() * stuck);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int feeds = 0;
    std::shared_ptr<Job> lostJob;
    std::shared_ptr<Job> lostBJob;
    bool lostGivenUp = false;
    bool lostBGivenUp = false;
    int waitedPastBound = 0;     // times a job was seen queued past the stall bound
    int queuedPastDeadline = 0;  // jobs answered past their deadline before they started
    std::vector<std::shared_ptr<Job>> jobs;
    std::minstd_rand random{1};
    // Declared last: its helpers are done with the jobs before the rest goes.
    FileWork work{OnClock(clock, kStall, kBounded, kWhole)};
};

TEST_P(FileWorkModel, InvariantsHoldOverARandomSchedule) {
    random.seed(GetParam());
    const Disk disks[] = {Disk::Healthy,     Disk::Slow, Disk::DataStalled, Disk::AttributesStalled,
                          Disk::OneFileLost, Disk::Huge, Disk::Stalled};
    const auto stalled = [](unsigned i) { return "stalled" + std::to_string(i); };
    const auto slowly = [](int i) { return "slowly" + std::to_string(i); };
    std::shared_ptr<Job> trickle;
    std::shared_ptr<Job> replaced;
    std::shared_ptr<Job> successor;
    for (int step = 0; step < 60; ++step) {
        if (step == 1) {
            // So many file systems stall that any count over all of them shows.
            for (unsigned i = 0; i < kStalledFileSystems; ++i) {
                Submit(Disk::Stalled, false, stalled(i));
            }
        }
        if (step == 2) {
            for (int i = 0; i < kLongReads; ++i) Submit(Disk::Slow, false, {}, kLongPieces);
            // Slow file systems with more reads than all their slots: a count of overflow slots
            // over all of them shows. One of the reads trickles past the judgement bound.
            trickle = Submit(Disk::Slow, false, slowly(0), 1, std::nullopt,
                             kJudgedWithin + std::chrono::seconds(15));
            // The last one's reads are so long that those queued pass their deadline waiting.
            for (int fs = 0; fs < kSlowFileSystems; ++fs) {
                const int pieces = fs == kSlowFileSystems - 1 ? 80 : 20;
                for (int i = fs == 0 ? 1 : 0; i < kReadsEach; ++i) {
                    Submit(Disk::Slow, false, slowly(fs), pieces + static_cast<int>(random() % 20));
                }
            }
        }
        if (step == 8) {
            // A process's image changes while its read is under way: that read is dropped, and
            // the new image's is due when the first was.
            for (const auto& job : jobs) {
                if (job->fileSystem == slowly(1) && job->started && !job->returned &&
                    !job->answered) {
                    replaced = job;
                    break;
                }
            }
            if (replaced) {
                replaced->cancelled = true;
                replaced->marks->cancelled = true;
                successor = Submit(Disk::Slow, false, slowly(1), 60, replaced->deadline);
            }
        }
        // A burst of processes.
        const int burst = static_cast<int>(random() % 12);
        for (int i = 0; i < burst; ++i) {
            const Disk disk = disks[random() % std::size(disks)];
            // Whole-file reads pile up on the file system of huge images, beside the bounded
            // reads of their facts.
            const bool whole = random() % (disk == Disk::Huge ? 2 : 5) == 0;
            Submit(disk, whole,
                   disk == Disk::Stalled ? stalled(random() % kStalledFileSystems) : "");
        }
        // Some end: their whole-file reads are no longer wanted.
        for (const auto& job : jobs) {
            if (job->whole && !job->cancelled && random() % 4 == 0) {
                job->cancelled = true;
                job->marks->cancelled = true;
            }
        }
        Feed();
        clock->Advance(std::chrono::milliseconds(500 + random() % 2500));
        Feed();
        work.Watch();
        lostGivenUp = lostJob && lostJob->answered;
        lostBGivenUp = lostBJob && lostBJob->answered;
        CheckInvariants(step);
        if (HasFatalFailure() || HasFailure()) return;
    }
    EXPECT_GT(jobs.size(), 100u);
    EXPECT_TRUE(lostBGivenUp) << "the schedule never lost the probe";
    EXPECT_GE(work.Stuck(), static_cast<std::size_t>(kStalledFileSystems));
    // What the schedule was built to reach, it reached.
    ASSERT_TRUE(trickle && replaced && successor);
    EXPECT_TRUE(trickle->pastDeadline && trickle->handedOn) << "the trickle never passed the bound";
    EXPECT_TRUE(successor->answered);
    EXPECT_GT(waitedPastBound, 0) << "no job ever waited its turn past the bound";
    EXPECT_GT(queuedPastDeadline, 0) << "no job ever waited its turn past its deadline";
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileWorkModel, ::testing::Values(1u, 7u, 42u));

}  // namespace
