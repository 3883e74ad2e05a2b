/*
 * Tests of the process manager. It takes create, exec, exit and collection-done requests on its
 * own request thread, keeps a pid-keyed tree of shared process records, and reports handled
 * requests to a notification sink. The fixture builds a manager over the gMock process operations,
 * a file-operations mock, a recording logger, a sink that records notifications, and a clock read
 * from an atomic second counter. Tests queue requests and then wait for a notification count.
 * Requests are handled in order, so reaching the count shows that every earlier request is done.
 * The tests then inspect map copies and ProcessExInstanceMap snapshots for links, instance ids,
 * owners and removed-ancestor status, and advance the clock to drive reconciliation.
 */
#include "agent/process/processmgr/processmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/crypto/icryptoopsinterface.h"
#include "tests/agent/mocks/mockfileops.h"
#include "tests/agent/process/processmgr/fakeprocops.h"
#include "tests/support/loggers/testloggers.h"

namespace {

using Framework::HostProcess::RunningProcessEntry;
using Qel::Process::ProcessMgr;
using Qel::Process::ProcMgrRequest;
using QelApp::Process::ProcessStaticInfoMap;
using QelApp::Process::ProcessStaticInfoPtr;
using QelApp::Process::ProcExitRequest;
using QelApp::Process::ProcRequestBase;
using ::testing::_;
using ::testing::ElementsAre;
using Testing::FakeProcessInfo;
using ::testing::NiceMock;

// Upper limit on every wait, so a stalled manager fails a test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(20);

struct Note {
    std::int32_t type;
    ProcessStaticInfoPtr process;
};

// Called on the manager's request thread. Requests that carry no record, such as collection done,
// are recorded with a null process.
class RecordingSink : public Qel::Process::ProcessMgrNotificationInterface {
public:
    void OnProcessNotification(std::unique_ptr<ProcMgrRequest> request) override {
        ProcessStaticInfoPtr process;
        if (auto* r = dynamic_cast<Qel::Process::ProcMgrPostCreateRequest*>(request.get())) {
            process = r->process;
        } else if (auto* e = dynamic_cast<Qel::Process::ProcMgrPostExecRequest*>(request.get())) {
            process = e->process;
        } else if (auto* x = dynamic_cast<Qel::Process::ProcMgrExitRequest*>(request.get())) {
            process = x->process;
        }
        // The owner is attached before anyone can see the record.
        if (request->type == ProcMgrRequest::kPostCreate && process && process->processInfo &&
            process->processInfo->HasProcessHandle()) {
            // Because of the &&, the flag stays false once any post-create notification for a
            // process with a handle arrives without an owner.
            ownersPresent = ownersPresent && process->Owner() != nullptr;
        }
        std::lock_guard lock(mutex);
        notes.push_back({request->type, process});
        // Notifies while holding the lock, so a waiter's predicate sees the new note.
        cv.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups. The call returns false if fewer than count notes
        // arrive within kBound.
        return cv.wait_for(lock, kBound, [&] { return notes.size() >= count; });
    }
    // Returns a copy, so callers can iterate without holding the lock while the manager adds
    // notes.
    std::vector<Note> Notes() {
        std::lock_guard lock(mutex);
        return notes;
    }
    std::vector<std::int32_t> Types() {
        std::vector<std::int32_t> types;
        for (const auto& note : Notes()) types.push_back(note.type);
        return types;
    }
    std::atomic<bool> ownersPresent{true};

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Note> notes;
};

constexpr std::int32_t kCreated = ProcMgrRequest::kPostCreate;
constexpr std::int32_t kExec = ProcMgrRequest::kPostExec;
constexpr std::int32_t kExited = ProcMgrRequest::kExit;
constexpr std::int32_t kInit = ProcMgrRequest::kInitDone;

class ProcessMgrTest : public ::testing::Test {
protected:
    // Keeps the fake in infos so a test can set exited later. A second Entry for the same pid
    // replaces it. Paths and command lines come from the pid: pid 7 gives "C:\\bin\\p7.exe" and
    // "p7", with image file {1, 7}.
    std::unique_ptr<RunningProcessEntry> Entry(std::int64_t pid, std::int64_t parent,
                                               std::int64_t created, bool handle = true) {
        auto info = std::make_shared<FakeProcessInfo>(pid, handle, created);
        infos[pid] = info;
        auto entry = std::make_unique<RunningProcessEntry>();
        entry->pid = pid;
        entry->parentPid = parent;
        entry->path = "C:\\bin\\p" + std::to_string(pid) + ".exe";
        entry->pathFound = true;
        entry->commandLine = std::make_shared<std::string>("p" + std::to_string(pid));
        entry->imageFile = Framework::HostProcess::ImageFileId{1, static_cast<std::uint64_t>(pid)};
        entry->processInfo = info;
        return entry;
    }
    void Create(std::int64_t pid, std::int64_t parent, std::int64_t created, bool handle = true) {
        mgr->QueueProcRequest(std::make_unique<QelApp::Process::ProcCreateRequest>(
            Entry(pid, parent, created, handle)));
    }
    void InitDone() {
        mgr->QueueProcRequest(
            std::make_unique<ProcRequestBase>(ProcRequestBase::kInitialCollectionDone));
    }
    void Exit(std::int64_t pid) { mgr->QueueProcRequest(std::make_unique<ProcExitRequest>(pid)); }
    // Requests are handled in order: a marker request makes the ones before it visible.
    void Settle(std::size_t notifications) { ASSERT_TRUE(sink.WaitFor(notifications)); }
    // A copy of the manager's map. The records inside are shared, not copied.
    ProcessStaticInfoMap Map() {
        ProcessStaticInfoMap map;
        mgr->CopyProcessMap(map);
        return map;
    }
    void AdvanceSeconds(int seconds) { clockSeconds += seconds; }

    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    App::Utils::AppManager app{crypto.get()};
    Testing::RecordingLogger logger;
    NiceMock<Testing::MockProcOps> ops;
    NiceMock<Testing::MockFileOps> fileOps;
    QelApp::FileCache::FileMetaCache cache;
    RecordingSink sink;
    std::map<std::int64_t, std::shared_ptr<FakeProcessInfo>> infos;
    // The clock starts at 1000 s. It is atomic because the manager may read it on its own thread
    // while the test advances it.
    std::atomic<int> clockSeconds{1000};
    // Declared last, so the manager is built after everything it references and destroyed before
    // any of it, since members are destroyed in reverse order.
    std::unique_ptr<ProcessMgr> mgr =
        std::make_unique<ProcessMgr>(app, ops, fileOps, cache, *crypto, logger, sink, [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(clockSeconds.load()));
        });
};

// Pid 6 is created before the initial collection and takes instance id "0". The five initial
// entries take the next ids, here matching their pids 1 to 5.
TEST_F(ProcessMgrTest, InitialProcessesStayUnlinkedUntilTheCollectionIsDoneThenLinkToTheirParents) {
    Framework::HostProcess::RunningProcessMap initial;
    initial[1] = Entry(1, 0, 100);
    initial[2] = Entry(2, 1, 200);
    // Created at 150, before pid 2 at 200, so the creation-time check refuses the link.
    initial[3] = Entry(3, 2, 150);   // its parent pid now names a later process
    initial[4] = Entry(4, 99, 300);  // parent not in the tree
    // Without a handle, both the creation-time comparison and the owner lookup throw. The node
    // stays unlinked and has no owner.
    initial[5] = Entry(5, 1, 400, false);
    Create(6, 1, 500);
    Settle(1);
    EXPECT_EQ(Map().at(6)->LinkedParentPid(), -1);
    EXPECT_FALSE(mgr->IsInitialCollectionDone());

    mgr->QueueInitialProcesses(initial);
    // Seven notifications: pid 6, the five initial creates, and the collection-done marker that
    // QueueInitialProcesses ends with.
    Settle(7);
    EXPECT_THAT(sink.Types(),
                ElementsAre(kCreated, kCreated, kCreated, kCreated, kCreated, kCreated, kInit));
    EXPECT_TRUE(mgr->IsInitialCollectionDone());

    const auto map = Map();
    ASSERT_EQ(map.size(), 6u);
    EXPECT_EQ(map.at(6)->instanceId, "0");
    EXPECT_EQ(map.at(1)->instanceId, "1");
    EXPECT_EQ(map.at(5)->instanceId, "5");
    EXPECT_EQ(map.at(2)->LinkedParentPid(), 1);
    EXPECT_EQ(map.at(2)->Parent(), map.at(1));
    // Linked once the collection is done, because 500 >= 100 for parent 1.
    EXPECT_EQ(map.at(6)->LinkedParentPid(), 1);
    EXPECT_EQ(map.at(3)->LinkedParentPid(), -1);
    EXPECT_EQ(map.at(3)->reportedParentPid, 2);
    EXPECT_EQ(map.at(4)->LinkedParentPid(), -1);
    EXPECT_EQ(map.at(5)->LinkedParentPid(), -1);  // no handle: creation times cannot be compared
    EXPECT_FALSE(map.at(5)->Owner());
    ASSERT_TRUE(map.at(2)->Owner());
    EXPECT_EQ(map.at(2)->Owner()->userName, "user2");

    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    mgr->GetProcessExInstances(instances);
    // The snapshot derives each parent's children from the links, so pid 1 lists 2 and 6.
    EXPECT_EQ(instances.at(1)->children, (std::set<std::int64_t>{2, 6}));
    EXPECT_EQ(instances.at(2)->linkedParentPid, 1);
    EXPECT_EQ(instances.at(2)->path, "C:\\bin\\p2.exe");

    // After the collection a new process is linked at once.
    Create(7, 2, 600);
    Settle(8);
    EXPECT_EQ(Map().at(7)->LinkedParentPid(), 2);
    EXPECT_TRUE(sink.ownersPresent);
}

// The second create for pid 10 keeps the first node and its id "0". The handle-less node for pid
// 20 is replaced by the one with a handle, and the replacement reports id "2".
TEST_F(ProcessMgrTest, ASecondCreateKeepsANodeWithAHandleAndReplacesOneWithout) {
    // Every create looks its owner up, but a duplicate of a node with a handle does not.
    EXPECT_CALL(ops, GetProcessOwnerByInfo(_)).Times(4);
    Create(10, 1, 100);
    Create(10, 1, 100);  // the monitor and the initial collection both saw it
    Create(20, 1, 100, false);
    Create(20, 1, 100, true);
    Exit(999);  // not in the tree: ignored
    Create(30, 1, 100);
    Settle(4);
    EXPECT_THAT(sink.Types(), ElementsAre(kCreated, kCreated, kCreated, kCreated));
    const auto map = Map();
    EXPECT_EQ(map.at(10)->instanceId, "0");
    EXPECT_EQ(map.at(20)->instanceId, "2");
    EXPECT_TRUE(map.at(20)->processInfo->HasProcessHandle());
    EXPECT_EQ(map.at(30)->instanceId, "3");
}

TEST_F(ProcessMgrTest, ExitRemovesTheNodeAndNotifiesWithItsRecord) {
    Create(1, 0, 100);
    Create(2, 1, 200);
    InitDone();
    Settle(3);
    Exit(2);
    Settle(4);
    const auto notes = sink.Notes();
    EXPECT_EQ(notes.back().type, kExited);
    EXPECT_EQ(notes.back().process->pid, 2);
    EXPECT_EQ(Map().count(2), 0u);
    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    mgr->GetProcessExInstances(instances);
    EXPECT_TRUE(instances.at(1)->children.empty());
}

// An exec of a known pid updates the same record object in place. It keeps instance id "0" and
// refreshes path, command line and owner. An exec of an unknown pid adds a node and is reported as
// an exec, not a create.
TEST_F(ProcessMgrTest, ExecRefreshesAKnownProcessAndAddsAnUnknownOne) {
    Create(1, 0, 100);
    Settle(1);
    const auto before = Map().at(1);
    ASSERT_TRUE(before->Owner());
    EXPECT_EQ(before->Owner()->userName, "user1");
    // The new program runs as another account (a setuid program).
    EXPECT_CALL(ops, GetProcessOwnerByInfo(_))
        .WillOnce(::testing::Return(Framework::Platfrom::UserInfo{"svc", "HOST", "S-1-5-18"}))
        .WillOnce(::testing::Throw(std::runtime_error("token")));
    auto changed = Entry(1, 0, 100);
    changed->path = "C:\\bin\\other.exe";
    changed->commandLine = std::make_shared<std::string>("other -a");
    mgr->QueueProcRequest(std::make_unique<QelApp::Process::ProcExecRequest>(std::move(changed)));
    auto fresh = Entry(2, 1, 200);
    mgr->QueueProcRequest(std::make_unique<QelApp::Process::ProcExecRequest>(std::move(fresh)));
    Settle(3);
    EXPECT_THAT(sink.Types(), ElementsAre(kCreated, kExec, kExec));
    const auto map = Map();
    EXPECT_EQ(map.at(1), before);
    EXPECT_EQ(map.at(1)->instanceId, "0");
    EXPECT_EQ(map.at(1)->Path(), "C:\\bin\\other.exe");
    EXPECT_EQ(*map.at(1)->CommandLine(), "other -a");
    ASSERT_TRUE(map.at(1)->Owner());
    EXPECT_EQ(map.at(1)->Owner()->userName, "svc");
    EXPECT_EQ(map.at(2)->instanceId, "1");
    EXPECT_FALSE(map.at(2)->Owner());  // unreadable
}

// The creation of a process that execs at once is often handled after the exec: it reads
// the new image, and the exec that follows must not have the process judged again. Only the
// same file with the same content, started the same time, is the same image: a file put at
// the path, the file rewritten (a process can set its start back), or the same file run
// again, with the same arguments is judged like any exec.
TEST_F(ProcessMgrTest, AnExecIsJudgedUnlessItRunsTheFileTheRecordHolds) {
    using Framework::HostProcess::ImageFileId;
    // The case labels name what each field difference stands for. All four fields must match for
    // the exec to be treated as the image the creation read.
    const ImageFileId file{7, 70, 5000, 900};
    struct Case {
        const char* label;
        std::optional<ImageFileId> stored;
        std::optional<ImageFileId> executed;
        const char* commandLine;  // of the exec; the creation's is "p<pid>"
        bool judged;
    };
    const std::vector<Case> cases{
        {"the file the creation read", file, file, nullptr, false},
        {"another file at the same path", file, ImageFileId{7, 71, 5000, 900}, nullptr, true},
        {"the same index on another volume", file, ImageFileId{8, 70, 5000, 900}, nullptr, true},
        {"the same file started again", file, ImageFileId{7, 70, 5001, 900}, nullptr, true},
        {"the same file rewritten, its start set back", file, ImageFileId{7, 70, 5000, 901},
         nullptr, true},
        {"the same file, its start unknown before", ImageFileId{7, 70, 0, 900}, file, nullptr,
         true},
        {"the same file, its start unknown now", file, ImageFileId{7, 70, 0, 900}, nullptr, true},
        {"the same file with other arguments", file, file, "-x", true},
        {"a file that could not be read", file, std::nullopt, nullptr, true},
        {"a record without a file", std::nullopt, file, nullptr, true},
    };
    // Running notification total. A judged case adds a create, an exec and the marker create,
    // which is 3. A case that is not judged adds 2.
    std::size_t expected = 0;
    std::int64_t pid = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case uses a fresh pid (11, 12, ...). The marker at pid + 1000 cannot collide with
        // one.
        ++pid;
        auto created = Entry(pid, 0, 100);
        created->imageFile = c.stored;
        mgr->QueueProcRequest(
            std::make_unique<QelApp::Process::ProcCreateRequest>(std::move(created)));
        auto executed = Entry(pid, 0, 100);
        executed->imageFile = c.executed;
        // Appends to the creation's text, so pid 18 execs with "p18 -x".
        if (c.commandLine != nullptr) *executed->commandLine += std::string(" ") + c.commandLine;
        mgr->QueueProcRequest(
            std::make_unique<QelApp::Process::ProcExecRequest>(std::move(executed)));
        // A creation behind it shows that the exec has been handled.
        Create(pid + 1000, 0, 100);
        expected += c.judged ? 3 : 2;
        ASSERT_TRUE(sink.WaitFor(expected));
        const auto notes = sink.Notes();
        ASSERT_EQ(notes.size(), expected);
        const auto exec = std::count_if(notes.begin(), notes.end(), [&](const Note& note) {
            return note.type == kExec && note.process->pid == pid;
        });
        EXPECT_EQ(exec, c.judged ? 1 : 0);
        // When the exec is not judged, the record keeps the stored file. When it is, the record
        // takes the executed one.
        EXPECT_EQ(Map().at(pid)->GetImage().file, c.judged ? c.executed : c.stored);
    }
}

// An empty owner and a failed lookup both leave Owner() null. An owner with only a SID is kept.
TEST_F(ProcessMgrTest, OwnersThatCannotBeReadOrAreEmptyAreNotStored) {
    EXPECT_CALL(ops, GetProcessOwnerByInfo(_))
        .WillOnce(::testing::Return(Framework::Platfrom::UserInfo{}))
        .WillOnce(::testing::Throw(std::runtime_error("token")))
        .WillOnce(::testing::Return(Framework::Platfrom::UserInfo{"", "", "S-1-5-18"}));
    Create(1, 0, 100);
    Create(2, 0, 100);
    Create(3, 0, 100);
    Settle(3);
    const auto map = Map();
    EXPECT_FALSE(map.at(1)->Owner());
    EXPECT_FALSE(map.at(2)->Owner());
    ASSERT_TRUE(map.at(3)->Owner());
    EXPECT_EQ(map.at(3)->Owner()->sid, "S-1-5-18");
}

// The test holds gate, so the owner lookup blocks and the manager stops in the middle of a create.
// An empty map at that point shows the node is not inserted before its owner is attached.
TEST_F(ProcessMgrTest, ANodeIsPublishedOnlyOnceItsOwnerIsAttached) {
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<bool> lookingUp{false};
    EXPECT_CALL(ops, GetProcessOwnerByInfo(_)).WillOnce([&](const auto&) {
        lookingUp = true;
        std::lock_guard wait(gate);
        return Framework::Platfrom::UserInfo{"svc", "HOST", "S-1-5-18"};
    });
    Create(1, 0, 100);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!lookingUp && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(lookingUp);
    EXPECT_TRUE(Map().empty());
    held.unlock();
    Settle(1);
    ASSERT_TRUE(Map().at(1)->Owner());
    EXPECT_EQ(Map().at(1)->Owner()->userName, "svc");
}

// Both are created at 100, and equal times count as created after, so each links to the other. The
// loop is logged once at FATAL and lists both pids.
TEST_F(ProcessMgrTest, ALoopOfParentsIsReportedOnceAndEveryWalkEnds) {
    // Two processes that name each other as parent, created at the same time.
    Create(40, 12, 100);
    Create(12, 40, 100);
    Create(50, 12, 200);
    InitDone();
    Settle(4);
    const auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Testing::LogLine{"FATAL", "PROCESS_TREE",
                                          "Loop detected in the process tree. Details. Causing "
                                          "PIDs : 12,40,"}));
    const auto map = Map();
    EXPECT_EQ(map.at(12)->LinkedParentPid(), 40);
    EXPECT_EQ(map.at(40)->LinkedParentPid(), 12);

    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    mgr->GetProcessExInstances(instances);
    // The snapshot still ends, with three entries. Walking up from 50 yields 12 and 40 once each.
    EXPECT_EQ(instances.size(), 3u);
    EXPECT_EQ(QelApp::Process::CollectAncestors(map.at(50)).size(), 2u);

    // Removing the loop's nodes and reconciling ends too.
    Exit(12);
    Exit(40);
    Settle(6);
    mgr->ReconcileProcessTree();
    AdvanceSeconds(12);
    mgr->ReconcileProcessTree();
    mgr->GetProcessExInstances(instances);
    // The first removed node of the loop dropped its own parent link; the
    // second is no longer reachable from a live process.
    EXPECT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances.count(40), 0u);
    EXPECT_EQ(instances.at(12)->linkedParentPid, -1);
}

// Reconciliation does nothing until the collection is done. After that it runs at most once every
// 12 s. The first call sets the stamp, a call 11 s later does nothing, and a call at 12 s removes
// the exited pid 2 and reports it.
TEST_F(ProcessMgrTest, ReconciliationRemovesEndedProcessesEveryTwelveSecondsOnceCollected) {
    Create(1, 0, 100);
    Create(2, 1, 200);
    Settle(2);
    infos[2]->exited = true;
    mgr->ReconcileProcessTree();  // before the collection is done: nothing
    AdvanceSeconds(20);
    mgr->ReconcileProcessTree();
    EXPECT_EQ(Map().size(), 2u);

    InitDone();
    Settle(3);
    mgr->ReconcileProcessTree();  // first call: the time stamp
    AdvanceSeconds(11);
    mgr->ReconcileProcessTree();
    EXPECT_EQ(Map().size(), 2u);
    AdvanceSeconds(1);
    {
        // Runs with the tree mutex already held by the caller, and must complete without blocking.
        std::lock_guard lock(mgr->TreeMutex());
        mgr->ReconcileProcessTree();
    }
    EXPECT_EQ(Map().count(2), 0u);
    EXPECT_THAT(sink.Types(), ElementsAre(kCreated, kCreated, kInit, kExited));
    EXPECT_EQ(sink.Notes().back().process->pid, 2);

    // A failing exit test keeps the node.
    EXPECT_CALL(ops, HasProcessExitedByInfo(_))
        .WillRepeatedly(::testing::Throw(std::runtime_error("x")));
    AdvanceSeconds(12);
    mgr->ReconcileProcessTree();
    EXPECT_EQ(Map().size(), 1u);
}

// Exited ancestors of a live process remain in snapshots with status 1, while live nodes have
// status 0. They stay until reconciliation cuts links above them.
TEST_F(ProcessMgrTest, RemovedAncestorsStayReachableUntilReconciliationShortensTheChain) {
    Create(1, 0, 100);
    Create(2, 1, 200);
    Create(3, 2, 300);
    InitDone();
    Settle(4);
    Exit(1);
    Exit(2);
    Settle(6);

    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    mgr->GetProcessExInstances(instances);
    ASSERT_EQ(instances.size(), 3u);
    EXPECT_EQ(instances.at(3)->status, 0);
    EXPECT_EQ(instances.at(2)->status, 1);
    EXPECT_EQ(instances.at(1)->status, 1);

    // pid 1 reused by a live process: the live one wins.
    Create(1, 0, 900);
    Settle(7);
    mgr->GetProcessExInstances(instances);
    EXPECT_EQ(instances.at(1)->status, 0);
    EXPECT_EQ(instances.at(1)->instanceId, "3");

    // After a full reconcile period, pid 2 remains because live pid 3 still links to it. Its own
    // link is cut, so the old record for pid 1 is no longer reachable.
    mgr->ReconcileProcessTree();
    AdvanceSeconds(12);
    mgr->ReconcileProcessTree();
    mgr->GetProcessExInstances(instances);
    EXPECT_EQ(instances.size(), 3u);
    EXPECT_EQ(instances.at(2)->status, 1);
    EXPECT_EQ(instances.at(2)->linkedParentPid, -1);
    EXPECT_EQ(instances.at(1)->status, 0);
    EXPECT_EQ(Map().at(3)->Parent()->pid, 2);
}

// The request thread registers as "Process Mgr". AllThreadsExited returns false and fills in the
// names while it runs. After RequestAppExit it must report every thread gone, and a create queued
// after that yields no notification.
TEST_F(ProcessMgrTest, RequestThreadRegistersAndMarksItsExitWhenTheAgentStops) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::set<std::string> running;
    while (app.AllThreadsExited(running) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(running, std::set<std::string>{"Process Mgr"});
    app.RequestAppExit();
    std::set<std::string> left;
    while (!app.AllThreadsExited(left) && std::chrono::steady_clock::now() < deadline) {
        left.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(app.AllThreadsExited(left));
    // Requests after the stop are not handled.
    Create(1, 0, 100);
    mgr.reset();
    EXPECT_TRUE(sink.Notes().empty());
}

// Destroying the manager alone ends its thread, marks the exit, and leaves the application running
// flag set.
TEST_F(ProcessMgrTest, DestroyingTheManagerEndsItsRequestThreadWithItsExitMarked) {
    std::set<std::string> running;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (app.AllThreadsExited(running) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mgr.reset();
    running.clear();
    EXPECT_TRUE(app.AllThreadsExited(running)) << *running.begin();
    EXPECT_TRUE(app.RunningFlag().load());
}

// A reader copies the map, walks ancestors and takes snapshots while the manager handles 50
// creates, the marker and 25 exits, which is 76 notifications.
TEST_F(ProcessMgrTest, ReadersOfSharedRecordsRunAlongsideTreeChanges) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (const auto& [pid, info] : Map()) {
                for (const auto& ancestor : QelApp::Process::CollectAncestors(info)) {
                    EXPECT_GE(ancestor->pid, 0);
                }
                (void)info->GetImage();
            }
            QelApp::ProcessDumps::ProcessExInstanceMap instances;
            mgr->GetProcessExInstances(instances);
        }
    });
    for (int round = 0; round < 50; ++round) {
        // Round r creates pid r + 1 under pid r with rising creation times, which forms a chain 1
        // <- 2 <- ... <- 50.
        Create(round + 1, round, 100 + round);
    }
    InitDone();
    // Exits the odd pids 1, 3, ..., 49, which leaves the 25 even pids.
    for (int round = 0; round < 50; round += 2) Exit(round + 1);
    Settle(76);
    done = true;
    reader.join();
    EXPECT_EQ(Map().size(), 25u);
}

}  // namespace
