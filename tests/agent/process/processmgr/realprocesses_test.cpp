// The process manager over real processes of this host: open processes are
// pidfds with their start times, as the platform layer keeps them.

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/process/processmgr/processmgr.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "tests/agent/mocks/mockfileops.h"
#include "tests/agent/process/processmgr/fakeprocops.h"
#include "tests/support/loggers/testloggers.h"

// Passed to posix_spawn so the spawned shell inherits this process's environment.
extern char** environ;

namespace {

using Framework::HostProcess::IProcessPlatformInfo;
using Framework::HostProcess::RunningProcessEntry;

// Upper bound on every wait in this file: the exec poll in the test and CountingSink::WaitFor.
constexpr auto kBound = std::chrono::seconds(20);

// Fields of /proc/<pid>/stat after the name (index 0 is the state).
std::vector<std::string> StatFields(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    if (text.empty()) return fields;
    // The name sits in parentheses and may itself hold spaces or ')', so the split starts two
    // characters past the last ')', skipping ") ". Index 1 is then the parent pid and index 19 is
    // starttime, in clock ticks since boot. A stat file that cannot be read gives an empty vector.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Platform info for a live process. It holds a pidfd opened at construction, which is -1 when
// pidfd_open fails and is closed on destruction. It also holds the start time from stat, left at 0
// when stat cannot be read or is too short.
class PidfdProcessInfo : public IProcessPlatformInfo {
public:
    explicit PidfdProcessInfo(std::int64_t processId)
        : pid(processId), fd(static_cast<int>(syscall(SYS_pidfd_open, processId, 0))) {
        const auto fields = StatFields(pid);
        if (fields.size() > 19) start = std::stoull(fields[19]);
    }
    ~PidfdProcessInfo() override {
        if (fd >= 0) close(fd);
    }
    bool HasProcessHandle() const override { return fd >= 0; }

    const std::int64_t pid;
    const int fd;
    std::uint64_t start = 0;
};

// Answers three operations from PidfdProcessInfo and leaves the rest throwing. Open throws for
// info without a handle, so each answer needs a pidfd that opened.
class PidfdProcOps : public Testing::UnusedProcOps {
public:
    static const PidfdProcessInfo& Open(const Info& info) {
        const auto& process = dynamic_cast<const PidfdProcessInfo&>(info);
        if (!process.HasProcessHandle()) throw std::runtime_error("no handle");
        return process;
    }
    bool HasProcessExitedByInfo(const Info& info) override {
        // A pidfd polls readable once its process has exited, and the zero timeout keeps the check
        // from blocking.
        pollfd ready{Open(info).fd, POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    }
    bool IsCreatedAfterParentByInfo(const Info& parent, const Info& child) override {
        // Start ticks are compared with >=, so a child started in the same tick as its parent
        // still counts as created after it.
        return Open(child).start >= Open(parent).start;
    }
    Framework::Platfrom::UserInfo GetProcessOwnerByInfo(const Info& info) override {
        const auto pid = Open(info).pid;
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0) {
                // The first number after "Uid:" is the real uid. The user name comes from its
                // passwd entry and is empty when there is none. The third field, "uid-<uid>", is
                // what the test reads back as the owner's sid.
                const auto uid = static_cast<uid_t>(std::stoul(line.substr(4)));
                const passwd* account = getpwuid(uid);
                return {account ? account->pw_name : "", "", "uid-" + std::to_string(uid)};
            }
        }
        // Reached when status has no Uid line, including when the file cannot be opened.
        throw std::runtime_error("no owner");
    }
};

std::unique_ptr<RunningProcessEntry> EntryOf(std::int64_t pid) {
    auto entry = std::make_unique<RunningProcessEntry>();
    entry->pid = pid;
    // at throws when stat could not be read. A missing exe link only leaves pathFound false.
    entry->parentPid = std::stoll(StatFields(pid).at(1));
    std::error_code error;
    entry->path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    entry->pathFound = !error;
    entry->processInfo = std::make_shared<PidfdProcessInfo>(pid);
    return entry;
}

// Records each notification type and wakes WaitFor. WaitFor returns false if fewer than count
// types have arrived within kBound.
class CountingSink : public Qel::Process::ProcessMgrNotificationInterface {
public:
    void OnProcessNotification(std::unique_ptr<Qel::Process::ProcMgrRequest> request) override {
        std::lock_guard lock(mutex);
        types.push_back(request->type);
        cv.notify_all();
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kBound, [&] { return types.size() >= count; });
    }
    std::vector<std::int32_t> types;

private:
    std::mutex mutex;
    std::condition_variable cv;
};

TEST(ProcessMgrOnThisHost, LinksRealChildrenAndDropsTheOneThatEnded) {
    // A shell that execs another program, and a forked child that never execs.
    pid_t execd = -1;
    // The shell execs sleep and keeps its pid, while the forked child only blocks in pause. This
    // gives one child whose image changed after it started and one still running this test's
    // image.
    const char* argv[] = {"/bin/sh", "-c", "exec sleep 60", nullptr};
    ASSERT_EQ(posix_spawn(&execd, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    const pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
        for (;;) pause();
    }
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    auto execdImage = [&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(execd) + "/exe", error)
            .filename();
    };
    // Polls until the exec has replaced the shell's image, so EntryOf below already reads sleep as
    // its path.
    while (execdImage() != "sleep" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(execdImage(), "sleep");

    auto crypto = Framework::Crypto::MakeCryptoOps();
    App::Utils::AppManager app(crypto.get());
    Testing::RecordingLogger logger;
    PidfdProcOps ops;
    CountingSink sink;
    ::testing::NiceMock<Testing::MockFileOps> fileOps;
    QelApp::FileCache::FileMetaCache cache;
    std::atomic<int> seconds{0};
    // The manager's clock reads the seconds counter, so its time moves only when the test adds to
    // it.
    Qel::Process::ProcessMgr mgr(app, ops, fileOps, cache, *crypto, logger, sink, [&] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
    });

    const auto self = static_cast<std::int64_t>(getpid());
    Framework::HostProcess::RunningProcessMap initial;
    // This process is included so that both children find their reported parent in the same
    // initial list.
    for (const std::int64_t pid :
         {self, static_cast<std::int64_t>(execd), static_cast<std::int64_t>(forked)}) {
        initial[pid] = EntryOf(pid);
    }
    mgr.QueueInitialProcesses(initial);
    // Waits for at least four notifications before the map is read.
    ASSERT_TRUE(sink.WaitFor(4));

    QelApp::Process::ProcessStaticInfoMap map;
    mgr.CopyProcessMap(map);
    ASSERT_EQ(map.size(), 3u);
    for (const auto pid : {static_cast<std::int64_t>(execd), static_cast<std::int64_t>(forked)}) {
        EXPECT_EQ(map.at(pid)->LinkedParentPid(), self);
        EXPECT_EQ(map.at(pid)->reportedParentPid, self);
        ASSERT_TRUE(map.at(pid)->Owner());
        EXPECT_EQ(map.at(pid)->Owner()->sid, "uid-" + std::to_string(geteuid()));
    }
    EXPECT_EQ(std::filesystem::path(map.at(execd)->Path()).filename(), "sleep");
    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    mgr.GetProcessExInstances(instances);
    EXPECT_EQ(instances.at(self)->children,
              (std::set<std::int64_t>{static_cast<std::int64_t>(execd), forked}));

    // The SIGKILL and the reap make the pidfd readable, which HasProcessExitedByInfo then reports
    // as an exit.
    kill(forked, SIGKILL);
    waitpid(forked, nullptr, 0);
    {
        // Both passes run under the manager's tree mutex, the second twelve clock seconds after
        // the first. Only after both is the killed child expected to be gone, with an exit as the
        // last notification.
        std::lock_guard lock(mgr.TreeMutex());
        mgr.ReconcileProcessTree();
        seconds += 12;
        mgr.ReconcileProcessTree();
    }
    mgr.CopyProcessMap(map);
    EXPECT_EQ(map.count(forked), 0u);
    EXPECT_EQ(map.count(execd), 1u);
    EXPECT_EQ(sink.types.back(), Qel::Process::ProcMgrRequest::kExit);

    // Ends and reaps the sleep, which would otherwise run on for sixty seconds after the test.
    kill(execd, SIGKILL);
    waitpid(execd, nullptr, 0);
}

}  // namespace
