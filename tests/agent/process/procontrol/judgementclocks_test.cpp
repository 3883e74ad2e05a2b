// When a process's judgement counts from (its own moment, which an exec before its judgement
// does not start again and no other process moves), what a process started before it was
// judged, and what the clocks hold goes with what they are of.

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

std::vector<std::int64_t> Pids(const std::vector<ProcessStaticInfoPtr>& records) {
    std::vector<std::int64_t> pids;
    for (const auto& record : records) pids.push_back(record->pid);
    return pids;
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

TEST(JudgementClocks, EveryProcessCountsFromItsOwnNotification) {
    JudgementClocks clocks(kBound);
    const auto first = Record(20);
    const auto child = Record(21);
    const auto grandchild = Record(22);
    clocks.Heard(first, 1, nullptr, t0);
    // A fork, and its fork (whatever file either runs), while nothing of the lineage was
    // judged: each its own moment.
    clocks.Heard(child, 1, first, t0 + 40s);
    clocks.Heard(grandchild, 1, child, t0 + 50s);
    EXPECT_EQ(clocks.Due(first), t0 + kBound);
    EXPECT_EQ(clocks.Due(child), t0 + 40s + kBound);
    EXPECT_EQ(clocks.Due(grandchild), t0 + 50s + kBound);
    // A child heard of after its unjudged parent ended.
    clocks.Ended(grandchild, true);
    const auto late = Record(23);
    clocks.Heard(late, 1, clocks.EndedProcess(22), t0 + 58s);
    EXPECT_EQ(clocks.Due(late), t0 + 58s + kBound);
    // A judged parent's child, and an unrelated process.
    clocks.Judged(child, 1);
    const auto fork = Record(24);
    clocks.Heard(fork, 1, child, t0 + 70s);
    EXPECT_EQ(clocks.Due(fork), t0 + 70s + kBound);
    const auto other = Record(25);
    clocks.Heard(other, 1, nullptr, t0 + 80s);
    EXPECT_EQ(clocks.Due(other), t0 + 80s + kBound);
}

// What a process started while it was not judged, at any depth and through ended processes,
// until its verdict is settled; a child of a judged process is its own.
TEST(JudgementClocks, AVerdictReachesWhatTheProcessStartedBeforeItWasJudged) {
    JudgementClocks clocks(kBound);
    const auto first = Record(30);
    const auto child = Record(31);
    const auto grandchild = Record(32);
    const auto sibling = Record(33);
    clocks.Heard(first, 1, nullptr, t0);
    clocks.Heard(child, 1, first, t0 + 1s);
    clocks.Heard(grandchild, 1, child, t0 + 2s);
    // The child ended at once, with no verdict of its own to come: what it started is still
    // reached through it.
    clocks.Ended(child, false);
    clocks.Heard(sibling, 1, first, t0 + 3s);
    EXPECT_EQ(Pids(clocks.Started(first)), (std::vector<std::int64_t>{32, 33}));
    EXPECT_TRUE(clocks.Unsettled(first));

    // Judged, with its facts still to come: it starts nothing more, and keeps what it had.
    clocks.Judged(first, 1);
    clocks.Heard(Record(34), 1, first, t0 + 4s);
    EXPECT_EQ(Pids(clocks.Started(first)), (std::vector<std::int64_t>{32, 33}));
    // A child whose own verdict stands: what it started is its own; it is still reached.
    const auto judgedChild = sibling;
    clocks.Heard(Record(36), 1, judgedChild, t0 + 5s);
    EXPECT_EQ(Pids(clocks.Started(first)), (std::vector<std::int64_t>{32, 33, 36}));
    clocks.Judged(judgedChild, 1);
    clocks.Settled(judgedChild);
    EXPECT_EQ(Pids(clocks.Started(first)), (std::vector<std::int64_t>{32, 33}));
    // Its verdict stands: they are their own.
    clocks.Settled(first);
    EXPECT_FALSE(clocks.Unsettled(first));
    EXPECT_TRUE(clocks.Started(first).empty());

    // A new image after a judgement starts a new span; an install does too.
    clocks.Heard(first, 2, nullptr, t0 + 10s);
    clocks.Heard(Record(35), 1, first, t0 + 11s);
    EXPECT_EQ(Pids(clocks.Started(first)), (std::vector<std::int64_t>{35}));
    clocks.Restart(first, 2, t0 + 12s);
    EXPECT_TRUE(clocks.Started(first).empty());
}

// An ended process is a parent only to children heard of while it is kept, and only while a
// process of its pid has not ended since.
TEST(JudgementClocks, AnEndedProcessIsKeptOnlyWhileItsVerdictIsDue) {
    JudgementClocks clocks(kBound);
    const auto judged = Record(40);
    const auto stranger = Record(41);
    const auto reuser = Record(41);
    clocks.Heard(judged, 1, nullptr, t0);
    clocks.Heard(stranger, 1, nullptr, t0 + 10s);
    clocks.Judged(judged, 1);
    clocks.Settled(judged);
    clocks.Ended(judged, false);
    EXPECT_EQ(clocks.EndedProcess(40), nullptr);
    clocks.Ended(stranger, true);
    EXPECT_EQ(clocks.EndedProcess(41), stranger);
    // A later process of the pid, judged, ends: the stranger is no parent of its children.
    clocks.Heard(reuser, 1, nullptr, t0 + 12s);
    clocks.Judged(reuser, 1);
    clocks.Settled(reuser);
    clocks.Ended(reuser, false);
    EXPECT_EQ(clocks.EndedProcess(41), nullptr);
    const auto child = Record(42);
    clocks.Heard(child, 1, clocks.EndedProcess(41), t0 + 13s);
    EXPECT_TRUE(clocks.Started(stranger).empty());
    // The stranger is still held for its own verdict, until none is due.
    EXPECT_EQ(clocks.Processes(), 2u);
    clocks.Prune([&](const ProcessStaticInfoPtr& process) { return process == stranger; });
    EXPECT_EQ(clocks.Processes(), 2u);
    clocks.Prune([](const ProcessStaticInfoPtr&) { return false; });
    EXPECT_EQ(clocks.Processes(), 1u);
    clocks.Forget(child);
    EXPECT_EQ(clocks.Processes(), 0u);
}

}  // namespace
