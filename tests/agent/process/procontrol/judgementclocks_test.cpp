// When a process's judgement counts from: neither an exec, a fork, another run of the same
// file nor an ended process starts it again, and what the clocks hold goes with what they
// are of.

#include "agent/process/procontrol/judgementclocks.h"

#include <gtest/gtest.h>

namespace {

using Qel::Policy::JudgementClocks;
using namespace std::chrono_literals;

const JudgementClocks::Clock::time_point t0{std::chrono::hours(1)};
int parent = 0;
int child = 0;
int other = 0;

TEST(JudgementClocks, AnExecCountsFromTheProcessUntilAnImageOfItIsJudged) {
    JudgementClocks clocks;
    clocks.Heard(&parent, 1, "fs:1", t0);
    EXPECT_EQ(clocks.SetOut(&parent, 1, "fs:1", t0 + 1s), t0);
    // Execs, of the same file or another, before one was judged.
    clocks.Heard(&parent, 2, "fs:1", t0 + 45s);
    EXPECT_EQ(clocks.SetOut(&parent, 2, "fs:1", t0 + 45s), t0);
    clocks.Heard(&parent, 3, "fs:2", t0 + 50s);
    EXPECT_EQ(clocks.SetOut(&parent, 3, "fs:2", t0 + 50s), t0);
    // Judged: a later image counts from when it is heard of, or from its file's read.
    clocks.Judged(&parent, 3);
    clocks.Heard(&parent, 4, "fs:3", t0 + 100s);
    EXPECT_EQ(clocks.SetOut(&parent, 4, "fs:3", t0 + 101s), t0 + 100s);
    clocks.Judged(&parent, 4);
    clocks.Heard(&parent, 5, "fs:2", t0 + 200s);
    EXPECT_EQ(clocks.SetOut(&parent, 5, "fs:2", t0 + 201s), t0 + 200s);
    // A judgement of an image it no longer runs changes nothing.
    clocks.Judged(&parent, 4);
    clocks.Heard(&parent, 6, "fs:3", t0 + 300s);
    EXPECT_EQ(clocks.SetOut(&parent, 6, "fs:3", t0 + 300s), t0 + 200s);
}

TEST(JudgementClocks, AFileCountsFromItsFirstReadUntilItsFactsComeOrNothingRunsIt) {
    JudgementClocks clocks;
    clocks.Heard(&parent, 1, "fs:1", t0);
    clocks.SetOut(&parent, 1, "fs:1", t0);
    // A fork, and another run of the same file, count from the file's first read.
    clocks.Heard(&child, 1, "fs:1", t0 + 45s);
    EXPECT_EQ(clocks.SetOut(&child, 1, "fs:1", t0 + 45s), t0);
    clocks.Forget(&parent);
    clocks.Heard(&other, 1, "fs:1", t0 + 50s);
    EXPECT_EQ(clocks.SetOut(&other, 1, "fs:1", t0 + 50s), t0);
    // Its facts came: the next read counts from itself.
    clocks.FactsRead("fs:1");
    clocks.Restart(&other, 1, "fs:1", t0 + 70s);
    EXPECT_EQ(clocks.SetOut(&other, 1, "fs:1", t0 + 70s), t0 + 70s);
    // Nothing runs it any more: forgotten, and a new run counts from itself.
    clocks.Forget(&child);
    clocks.Forget(&other);
    EXPECT_EQ(clocks.Processes(), 0u);
    EXPECT_EQ(clocks.Files(), 0u);
    clocks.Heard(&parent, 1, "fs:1", t0 + 90s);
    EXPECT_EQ(clocks.SetOut(&parent, 1, "fs:1", t0 + 91s), t0 + 90s);
    // A process that execs another file lets go of the first.
    clocks.Heard(&parent, 2, "fs:2", t0 + 92s);
    EXPECT_EQ(clocks.Files(), 1u);
    clocks.Forget(&parent);
    EXPECT_EQ(clocks.Files(), 0u);
}

}  // namespace
