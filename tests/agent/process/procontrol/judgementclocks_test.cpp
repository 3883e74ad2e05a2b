// When a process's judgement counts from: its lineage's moment, which neither an exec, a fork
// nor another process starts again, and what the clocks hold goes with what they are of.

#include "agent/process/procontrol/judgementclocks.h"

#include <gtest/gtest.h>

namespace {

using Qel::Policy::JudgementClocks;
using QelApp::Process::ProcessStaticInfoPtr;
using namespace std::chrono_literals;

const JudgementClocks::Clock::time_point t0{std::chrono::hours(1)};
constexpr auto kBound = 60s;

ProcessStaticInfoPtr Record(std::int64_t pid) {
    Framework::HostProcess::RunningProcessEntry entry;
    entry.pid = pid;
    return std::make_shared<QelApp::Process::ProcessStaticInfo>(std::move(entry),
                                                                std::to_string(pid), nullptr);
}

TEST(JudgementClocks, AnExecCountsFromTheProcessUntilAnImageOfItIsJudged) {
    JudgementClocks clocks(kBound);
    const auto process = Record(10);
    clocks.Heard(process, 1, nullptr, t0);
    EXPECT_EQ(clocks.Due(process), t0 + kBound);
    // Execs, of the same file or another, before one was judged.
    clocks.Heard(process, 2, nullptr, t0 + 45s);
    clocks.Heard(process, 3, nullptr, t0 + 50s);
    EXPECT_EQ(clocks.Due(process), t0 + kBound);
    // Judged: a later image counts from when it is heard of.
    clocks.Judged(process, 3);
    clocks.Heard(process, 4, nullptr, t0 + 100s);
    EXPECT_EQ(clocks.Due(process), t0 + 100s + kBound);
    // A judgement of an image it no longer runs changes nothing.
    clocks.Judged(process, 3);
    clocks.Heard(process, 5, nullptr, t0 + 150s);
    EXPECT_EQ(clocks.Due(process), t0 + 100s + kBound);
    // An install with no read under way counts from itself.
    clocks.Restart(process, 5, t0 + 170s);
    EXPECT_EQ(clocks.Due(process), t0 + 170s + kBound);
}

TEST(JudgementClocks, AChildOfAnUnjudgedProcessTakesItsMomentAndNothingElsePasses) {
    JudgementClocks clocks(kBound);
    const auto first = Record(20);
    const auto child = Record(21);
    const auto grandchild = Record(22);
    clocks.Heard(first, 1, nullptr, t0);
    // A fork, and its fork (whatever file either runs), while nothing of the lineage was
    // judged: the first one's moment.
    clocks.Heard(child, 1, first, t0 + 40s);
    clocks.Heard(grandchild, 1, child, t0 + 50s);
    EXPECT_EQ(clocks.Due(child), t0 + kBound);
    EXPECT_EQ(clocks.Due(grandchild), t0 + kBound);
    // Its parent ended before it was heard of: kept for it while unjudged within the bound.
    clocks.Ended(grandchild, t0 + 55s);
    EXPECT_EQ(clocks.EndedProcess(22), grandchild);
    const auto late = Record(23);
    clocks.Heard(late, 1, clocks.EndedProcess(22), t0 + 58s);
    EXPECT_EQ(clocks.Due(late), t0 + kBound);

    // Judged: a child counts from its own notification.
    clocks.Judged(child, 1);
    const auto fork = Record(24);
    clocks.Heard(fork, 1, child, t0 + 70s);
    EXPECT_EQ(clocks.Due(fork), t0 + 70s + kBound);
    // Unrelated processes, of the same file or not, take nothing of each other.
    const auto other = Record(25);
    clocks.Heard(other, 1, nullptr, t0 + 80s);
    EXPECT_EQ(clocks.Due(other), t0 + 80s + kBound);
    EXPECT_EQ(clocks.Processes(), 6u);
}

TEST(JudgementClocks, AnEndedProcessIsKeptOnlyWhileUnjudgedWithinItsBound) {
    JudgementClocks clocks(kBound);
    const auto judged = Record(30);
    const auto unjudged = Record(31);
    const auto replaced = Record(31);
    clocks.Heard(judged, 1, nullptr, t0);
    clocks.Heard(unjudged, 1, nullptr, t0 + 10s);
    clocks.Heard(replaced, 1, nullptr, t0 + 12s);
    clocks.Judged(judged, 1);
    clocks.Ended(judged, t0 + 20s);
    EXPECT_EQ(clocks.EndedProcess(30), nullptr);
    clocks.Ended(unjudged, t0 + 20s);
    EXPECT_EQ(clocks.EndedProcess(31), unjudged);
    // A later process of the pid takes its place.
    clocks.Ended(replaced, t0 + 21s);
    EXPECT_EQ(clocks.EndedProcess(31), replaced);
    EXPECT_EQ(clocks.Processes(), 1u);
    clocks.Prune(t0 + 12s + kBound - 1s);
    EXPECT_EQ(clocks.Processes(), 1u);
    clocks.Prune(t0 + 12s + kBound);
    EXPECT_EQ(clocks.Processes(), 0u);
    EXPECT_EQ(clocks.EndedProcess(31), nullptr);
    // Judged after its end: gone at the next prune.
    const auto waited = Record(32);
    clocks.Heard(waited, 1, nullptr, t0 + 100s);
    clocks.Ended(waited, t0 + 101s);
    clocks.Judged(waited, 1);
    clocks.Prune(t0 + 102s);
    EXPECT_EQ(clocks.Processes(), 0u);
}

}  // namespace
