#include "agent/process/processmgr/processtree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent/process/processmgr/fakeprocops.h"

namespace {

using QelApp::Process::ProcessTree;
using Testing::FakeProcessInfo;

Framework::HostProcess::RunningProcessEntry Entry(std::int64_t pid, std::int64_t parent,
                                                  std::int64_t created) {
    Framework::HostProcess::RunningProcessEntry entry;
    entry.pid = pid;
    entry.parentPid = parent;
    entry.path = "C:\\p.exe";
    entry.pathFound = true;
    entry.processInfo = std::make_shared<FakeProcessInfo>(pid, true, created);
    return entry;
}

// Each process starts its successor and exits: every removal costs the same however long
// the chain of ended ancestors, and the chain goes without recursing through its links.
TEST(ProcessTreeChains, AChainOfAHundredThousandGenerationsIsBuiltAndReleased) {
    constexpr std::int64_t kGenerations = 100000;
    ::testing::NiceMock<Testing::MockProcOps> ops;
    auto tree = std::make_unique<ProcessTree>(ops);
    for (std::int64_t pid = 1; pid <= kGenerations; ++pid) {
        tree->AddProcess(Entry(pid, pid - 1, pid), nullptr, true);
        if (pid > 1) tree->RemoveProcessFromTree(pid - 1);
    }
    ASSERT_EQ(tree->Processes().size(), 1u);
    const auto tail = tree->Find(kGenerations);
    EXPECT_EQ(tail->staticInfo->LinkedParentPid(), kGenerations - 1);
    EXPECT_TRUE(tree->FindLoops().empty());
    // Re-linking the ended parent releases every ancestor above it.
    tree->RelinkRemovedParent(tail);
    EXPECT_EQ(tail->parentInstance->parentInstance, nullptr);

    for (std::int64_t pid = kGenerations + 1; pid <= 2 * kGenerations; ++pid) {
        tree->AddProcess(Entry(pid, pid - 1, pid), nullptr, true);
        tree->RemoveProcessFromTree(pid - 1);
    }
    tree.reset();
}

// Two processes naming each other as parent: the search finds the loop, a removal cuts
// it, and the nodes then hold nothing of each other.
TEST(ProcessTreeChains, ALoopIsFoundAndCutByTheRemovalOfANode) {
    ::testing::NiceMock<Testing::MockProcOps> ops;
    ProcessTree tree(ops);
    tree.AddProcess(Entry(40, 12, 100), nullptr, false);
    tree.AddProcess(Entry(12, 40, 100), nullptr, false);
    tree.AddProcess(Entry(50, 12, 100), nullptr, false);
    for (const auto pid : {12, 40, 50}) {
        tree.LinkProcessToParent(pid, tree.Find(pid)->staticInfo->reportedParentPid);
    }
    EXPECT_EQ(tree.FindLoops(), (std::vector<std::int64_t>{12, 40}));
    const std::weak_ptr<QelApp::Process::QelAppProcessInstance> twelve = tree.Find(12);
    tree.RemoveProcessFromTree(12);
    EXPECT_TRUE(tree.FindLoops().empty());
    EXPECT_EQ(tree.Find(40)->staticInfo->LinkedParentPid(), 12);
    tree.RemoveProcessFromTree(50);
    tree.RemoveProcessFromTree(40);
    EXPECT_TRUE(twelve.expired());
}

}  // namespace
