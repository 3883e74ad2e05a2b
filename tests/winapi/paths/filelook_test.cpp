// Bounded looks at files: which looks a look that did not answer holds back, and for how
// long. The looks here are stand-ins that wait on a gate the test opens.

#include "winapi/src/filelook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../testutil/helperprocess.h"
#include "winapi/filecalls.h"

using namespace WinApi;

namespace {

// A look that waits until the test opens its gate; opened at the latest when the gate goes.
class Gate {
public:
    ~Gate() { Open(); }
    void Open() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->cv.notify_all();
    }
    std::function<void()> Look() const {
        return [state = state_] {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->open; });
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

void Answers() {}

// Paths on two mounts: the root file system and /proc.
constexpr char kHung[] = "/qel-filelook-test/hung";
constexpr char kSameMount[] = "/qel-filelook-test/other";
constexpr char kThird[] = "/qel-filelook-test/third";
constexpr char kOtherMount[] = "/proc/qel-filelook-test";

TEST(FileLook, AMountIsKnownByItsMountPointWhateverTheCase) {
    EXPECT_EQ(MountKeyOf("/proc/self/stat"), MountKeyOf("/PROC/self"));
    EXPECT_NE(MountKeyOf("/proc/self/stat"), MountKeyOf("/usr/bin/sh"));
    EXPECT_EQ(MountKeyOf("/procfs-like/x"), MountKeyOf("/"));
}

// A look given up on holds back its own path until it answers; its mount answers again as
// soon as the one look let through there answers; other mounts are not held back at all.
TEST(FileLook, ALookGivenUpOnHoldsBackItsPathAndItsMountOnlyUntilALookThereAnswers) {
    Gate hung;
    EXPECT_FALSE(FileLook::RunBounded(kHung, hung.Look()));
    EXPECT_EQ(FileLook::StuckLooks(), 1);

    EXPECT_FALSE(FileLook::RunBounded(kHung, Answers));  // the path: at once
    EXPECT_TRUE(FileLook::RunBounded(kOtherMount, Answers));
    // The mount lets one look through; once one answers, the mount is open again (a busy
    // machine may give up on the first before it answers).
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::RunBounded(kSameMount, Answers); }, 10));
    EXPECT_TRUE(FileLook::RunBounded(kThird, Answers));
    EXPECT_FALSE(FileLook::RunBounded(kHung, Answers));

    hung.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));
    EXPECT_TRUE(FileLook::RunBounded(kHung, Answers));
}

// Where the look let through does not answer either, it is given up on as any look: the
// next look there is let through, and its answer opens the mount. The lost looks' paths stay
// refused until they answer.
TEST(FileLook, ALookLetThroughThatIsGivenUpOnLetsTheNextLookThrough) {
    Gate hung, probe;
    EXPECT_FALSE(FileLook::RunBounded(kHung, hung.Look()));
    EXPECT_FALSE(FileLook::RunBounded(kSameMount, probe.Look()));
    EXPECT_EQ(FileLook::StuckLooks(), 2);
    EXPECT_TRUE(FileLook::RunBounded(kOtherMount, Answers));
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::RunBounded(kThird, Answers); }, 10))
        << "the look let through, given up on, still held its mount's turn";
    EXPECT_FALSE(FileLook::RunBounded(kHung, Answers));
    EXPECT_FALSE(FileLook::RunBounded(kSameMount, Answers));

    probe.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 1; }, 5));
    EXPECT_TRUE(FileLook::RunBounded(kSameMount, Answers));
    hung.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));
}

// A probe given up on that answers later opens its mount, but leaves the turn of the probe
// let through since: while that one is out, a mount that refuses again lets no other through.
TEST(FileLook, AProbeThatAnswersLateLeavesTheTurnOfANewerProbe) {
    Gate hung, lateProbe, probe, again;
    EXPECT_FALSE(FileLook::RunBounded(kHung, hung.Look()));
    EXPECT_FALSE(FileLook::RunBounded(kSameMount, lateProbe.Look()));
    const auto newer = FileLook::StartBounded(kThird, probe.Look(), nullptr);
    ASSERT_TRUE(newer);
    lateProbe.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 1; }, 5));
    // Open again: a look there is not held back, and is given up on.
    EXPECT_FALSE(FileLook::RunBounded(std::string(kSameMount) + "-again", again.Look()));
    EXPECT_FALSE(FileLook::RunBounded(std::string(kSameMount) + "-next", Answers))
        << "a second probe let through while one is out";
    FileLook::Abandon(*newer);
    EXPECT_TRUE(FileLook::RunBounded(std::string(kSameMount) + "-next", Answers));

    for (auto* gate : {&hung, &probe, &again}) gate->Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));
}

// However many looks at one mount do not answer, that mount holds at most its own places
// among the helpers, and every other mount's looks go on: no count over all mounts refuses
// them. The looks beyond its places wait their turn and are given up without reaching it.
TEST(FileLook, ABurstOfLooksAtOneHungMountHoldsOnlyThatMountsPlaces) {
    constexpr int kBurst = 3 * FileLook::kLooksPerMount;
    std::vector<std::unique_ptr<Gate>> gates;
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < kBurst; ++i) {
        gates.push_back(std::make_unique<Gate>());
        callers.emplace_back([&answered, i, look = gates.back()->Look()] {
            if (FileLook::RunBounded(std::string(kHung) + std::to_string(i), look)) ++answered;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 0);
    EXPECT_LE(FileLook::StuckLooks(), FileLook::kLooksPerMount);
    EXPECT_GE(FileLook::StuckLooks(), 1);
    EXPECT_TRUE(FileLook::RunBounded(kOtherMount, Answers));
    // Every place there is held by a look that has not answered: none is let through.
    EXPECT_FALSE(FileLook::RunBounded(kThird, Answers));

    for (auto& gate : gates) gate->Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));
    EXPECT_TRUE(FileLook::RunBounded(kThird, Answers));
}

// On a thread that serves every process's events, a look given up on shuts its mount for
// that thread's looks until that very look answers, whatever other looks there answer
// meanwhile; other threads' looks, and other mounts, are held back as before.
TEST(FileLook, AMountWhereAnEventLookWasGivenUpRefusesEventLooksUntilThatLookAnswers) {
    Gate hung;
    {
        const FileLook::EventPath eventPath;
        EXPECT_FALSE(FileLook::RunBounded(kHung, hung.Look()));
    }
    // Another thread's look is let through and answers: the mount is open to such looks.
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::RunBounded(kSameMount, Answers); }, 10));
    EXPECT_TRUE(FileLook::RunBounded(kThird, Answers));
    {
        const FileLook::EventPath eventPath;
        EXPECT_FALSE(FileLook::RunBounded(kThird, Answers));
        EXPECT_FALSE(FileLook::StartBounded(kThird, Answers, nullptr));
        EXPECT_TRUE(FileLook::RunBounded(kOtherMount, Answers));
    }

    hung.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));
    const FileLook::EventPath eventPath;
    EXPECT_TRUE(FileLook::RunBounded(kThird, Answers));
}

// A look started for the event path is waited for by nobody: it says when it answers, is
// given up once its bound has passed, and stands for its mount meanwhile (one such look at a
// time per mount).
TEST(FileLook, ALookStartedForTheEventPathIsSettledLaterAndHoldsItsMountMeanwhile) {
    const FileLook::EventPath eventPath;
    std::atomic<int> called{0};
    const auto count = [&called] { ++called; };

    Gate slow;
    const auto answering = FileLook::StartBounded(kHung, slow.Look(), count);
    ASSERT_TRUE(answering);
    EXPECT_EQ(FileLook::Settle(*answering), FileLook::LookState::Waiting);
    EXPECT_FALSE(FileLook::StartBounded(kSameMount, Answers, count));
    EXPECT_FALSE(FileLook::RunBounded(kSameMount, Answers));
    EXPECT_TRUE(FileLook::RunBounded(kOtherMount, Answers));
    slow.Open();
    EXPECT_TRUE(TestUtil::WaitFor([&] { return called.load() == 1; }, 5));
    EXPECT_EQ(FileLook::Settle(*answering), FileLook::LookState::Answered);
    EXPECT_TRUE(FileLook::RunBounded(kSameMount, Answers));

    Gate hung;
    const auto hanging = FileLook::StartBounded(kHung, hung.Look(), count);
    ASSERT_TRUE(hanging);
    EXPECT_GT(FileLook::DeadlineOf(*hanging), std::chrono::steady_clock::now());
    EXPECT_TRUE(TestUtil::WaitFor(
        [&] { return FileLook::Settle(*hanging) == FileLook::LookState::GivenUp; }, 10));
    EXPECT_EQ(FileLook::StuckLooks(), 1);
    EXPECT_FALSE(FileLook::RunBounded(kThird, Answers));
    hung.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));

    // Abandoned, it is given up on and never says it answered.
    Gate left;
    const auto abandoned = FileLook::StartBounded(kThird, left.Look(), count);
    ASSERT_TRUE(abandoned);
    FileLook::Abandon(*abandoned);
    EXPECT_EQ(FileLook::Settle(*abandoned), FileLook::LookState::GivenUp);
    left.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));
    EXPECT_TRUE(FileLook::RunBounded(kThird, Answers));
    EXPECT_EQ(called.load(), 1);
}

// A look that answers counts as its caller's progress; one given up on does not.
TEST(FileLook, ALookThatAnswersCountsAsTheCallersProgressAndOneGivenUpOnDoesNot) {
    std::atomic<std::uint64_t> calls{0};
    struct Counting {
        explicit Counting(std::atomic<std::uint64_t>& calls) { t_fileCalls = &calls; }
        ~Counting() { t_fileCalls = nullptr; }
    } counting{calls};
    EXPECT_TRUE(FileLook::RunBounded(kOtherMount, Answers));
    EXPECT_EQ(calls.load(), 1u);
    Gate hung;
    EXPECT_FALSE(FileLook::RunBounded(kHung, hung.Look()));
    EXPECT_FALSE(FileLook::RunBounded(kHung, Answers));  // refused at once
    EXPECT_EQ(calls.load(), 1u);
    hung.Open();
    EXPECT_TRUE(TestUtil::WaitFor([] { return FileLook::StuckLooks() == 0; }, 5));
}

// The kernel answers for what it holds with the facts a stat gives.
TEST(FileLook, TheKernelCacheAnswersWithTheFactsOfTheFile) {
    struct stat facts {};
    struct stat seen {};
    ASSERT_EQ(FileLook::InKernelCache("/", true, &facts), FileLook::Cached::Found);
    ASSERT_EQ(::stat("/", &seen), 0);
    EXPECT_EQ(facts.st_ino, seen.st_ino);
    EXPECT_EQ(facts.st_dev, seen.st_dev);
    EXPECT_EQ(facts.st_mode, seen.st_mode);
}

}  // namespace
