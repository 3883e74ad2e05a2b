/*
 * Tests of the per-process record. They cover building it from a running-process entry, linking a
 * parent and the linked pid derived from that link, and the ancestor walk and where it stops on
 * loops. They also cover reading the image while another thread replaces it and the parent link.
 */
#include "agent/process/processinfo/processstaticinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Framework::HostProcess::RunningProcessEntry;
using QelApp::Process::CollectAncestors;
using QelApp::Process::ProcessStaticInfo;
using QelApp::Process::ProcessStaticInfoPtr;

// The parent pid is always pid - 1, and the instance id is the pid's decimal text. For example,
// pid 10 gives parent 9 and instance id "10".
ProcessStaticInfoPtr MakeRecord(std::int64_t pid, std::string path = "C:\\bin\\p.exe") {
    RunningProcessEntry entry;
    entry.pid = pid;
    entry.parentPid = pid - 1;
    entry.path = std::move(path);
    entry.pathFound = true;
    entry.commandLine = std::make_shared<std::string>("p.exe -x");
    entry.sessionId = 3;
    auto owner = std::make_shared<Framework::Platfrom::UserInfo>(
        Framework::Platfrom::UserInfo{"svc", "HOST", "S-1-5-18"});
    return std::make_shared<ProcessStaticInfo>(std::move(entry), std::to_string(pid), owner);
}

// reportedParentPid keeps the entry's parent pid. LinkedParentPid stays -1 until SetParent links a
// record.
TEST(ProcessStaticInfo, TakesTheEntryFieldsAndStartsUnlinked) {
    auto record = MakeRecord(10);
    EXPECT_EQ(record->pid, 10);
    EXPECT_EQ(record->reportedParentPid, 9);
    EXPECT_EQ(record->sessionId, 3);
    EXPECT_EQ(record->instanceId, "10");
    EXPECT_EQ(record->Path(), "C:\\bin\\p.exe");
    EXPECT_TRUE(record->IsPathValid());
    ASSERT_TRUE(record->CommandLine());
    EXPECT_EQ(*record->CommandLine(), "p.exe -x");
    ASSERT_TRUE(record->Owner());
    EXPECT_EQ(record->Owner()->userName, "svc");
    EXPECT_EQ(record->LinkedParentPid(), -1);
    EXPECT_FALSE(record->Parent());
}

TEST(ProcessStaticInfo, LinkedPidFollowsTheParent) {
    auto parent = MakeRecord(4);
    auto child = MakeRecord(7);
    child->SetParent(parent);
    EXPECT_EQ(child->LinkedParentPid(), 4);
    EXPECT_EQ(child->Parent(), parent);
    // Clearing the link brings the derived pid back to -1.
    child->SetParent(nullptr);
    EXPECT_EQ(child->LinkedParentPid(), -1);
    EXPECT_FALSE(child->Parent());
}

TEST(CollectAncestors, ReturnsTheChainNearestFirst) {
    auto a = MakeRecord(1), b = MakeRecord(2), c = MakeRecord(3);
    c->SetParent(b);
    b->SetParent(a);
    // The walk excludes the start and lists the nearest ancestor first: from c, it yields b and
    // then a.
    EXPECT_EQ(CollectAncestors(c), (std::vector<ProcessStaticInfoPtr>{b, a}));
    EXPECT_TRUE(CollectAncestors(a).empty());
    EXPECT_TRUE(CollectAncestors(nullptr).empty());
}

// The walk ends at the first record it has already passed. With c -> b -> a -> b, it stops before
// visiting b a second time, giving {b, a}.
TEST(CollectAncestors, StopsAtARecordAlreadyPassed) {
    auto a = MakeRecord(1), b = MakeRecord(2), c = MakeRecord(3);
    // c -> b -> a -> b: a loop above the start.
    c->SetParent(b);
    b->SetParent(a);
    a->SetParent(b);
    EXPECT_EQ(CollectAncestors(c), (std::vector<ProcessStaticInfoPtr>{b, a}));
    // A loop through the start itself.
    auto self = MakeRecord(9);
    self->SetParent(self);
    // The start counts as passed, so a record that is its own parent has no ancestors.
    EXPECT_TRUE(CollectAncestors(self).empty());
    a->SetParent(nullptr);  // break the cycles so the records are released
    self->SetParent(nullptr);
}

// The reader checks that path, pathValid and the command line always come from the same SetImage
// call. Pairs of "C:\\b.exe", true and "b" never mix with "C:\\a.exe", false and "a".
TEST(ProcessStaticInfo, ReadersSeeWholeImagesWhileTheyChange) {
    auto record = MakeRecord(5);
    record->SetImage("C:\\a.exe", false, std::make_shared<std::string>("a"));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            const bool odd = i % 2 == 1;
            record->SetImage(odd ? "C:\\b.exe" : "C:\\a.exe", odd,
                             std::make_shared<std::string>(odd ? "b" : "a"));
            // The parent alternates between a fresh record for pid 1 and none, so the reader must
            // see either no parent or pid 1.
            record->SetParent(odd ? MakeRecord(1) : nullptr);
        }
        stop = true;
    });
    while (!stop) {
        const auto image = record->GetImage();
        ASSERT_TRUE(image.commandLine);
        EXPECT_EQ(image.pathValid, image.path == "C:\\b.exe");
        EXPECT_EQ(*image.commandLine, image.pathValid ? "b" : "a");
        if (auto parent = record->Parent()) {
            EXPECT_EQ(parent->pid, 1);
        }
    }
    writer.join();
}

}  // namespace
