// The process monitor and the initial collection feeding the process manager.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/process/processmgr/processmgr.h"
#include "agent/process/processmon/winprocessmonitor.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/processcommandlines.h"
#include "framework/windows/procops/winprocops.h"
#include "tests/agent/mocks/hangingfileops.h"
#include "tests/agent/process/processmgr/unusedprocops.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/winapi/testutil/pidreuse.h"
#include "winapi/casefold.h"
#include "winapi/com.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/utf.h"
#include "winapi/wmi.h"

// Passed to posix_spawn in SpawnShell so the shells inherit this process's environment.
extern char** environ;

namespace {

using QelApp::Process::ProcRequestBase;
using QelApp::ProcessWin::StartGoldenProcessCollector;
using QelApp::ProcessWin::WinProcessMonitor;

// Upper bound on every WaitUntil poll.
constexpr auto kBound = std::chrono::seconds(20);

// Polls done every 10 milliseconds and returns true as soon as it holds. It returns false once a
// check made after the 20-second deadline still fails, which is why callers wrap it in ASSERT or
// EXPECT.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Keeps each notification type under a lock, so Count can be called while the manager's thread is
// still adding types.
class RecordingSink : public Qel::Process::ProcessMgrNotificationInterface {
public:
    void OnProcessNotification(std::unique_ptr<Qel::Process::ProcMgrRequest> request) override {
        std::lock_guard lock(mutex);
        types.push_back(request->type);
    }
    int Count(std::int32_t type) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(types.begin(), types.end(), type));
    }
    std::mutex mutex;
    std::vector<std::int32_t> types;
};

// Stands in for the process manager behind the monitor: initial lists are dropped and each queued
// request is kept in order. Tests lock mutex themselves while they read requests.
class RecordingWatcher : public QelApp::Process::IProcessWatcherInterface {
public:
    void QueueInitialProcesses(Framework::HostProcess::RunningProcessMap&) override {}
    void QueueProcRequest(std::unique_ptr<ProcRequestBase> request) override {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<ProcRequestBase>> requests;
};

// Reads a whole /proc file as binary, giving an empty string when the file cannot be opened.
std::string ProcText(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int ThreadCount() {
    const std::string status = ProcText(getpid(), "status");
    const auto at = status.find("\nThreads:");
    // The offset 9 is the length of "\nThreads:", and atoi skips the tab after it. The result is
    // -1 when the line is absent.
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// /proc/<pid>/cmdline as a Windows command line (no argument here holds a quote).
std::string CommandLineOf(pid_t pid) {
    // Example: "/bin/sh\0-c\0read line; exec /bin/sleep 30\0" loses its final NUL and splits into
    // three arguments. Only the third holds a space, so the result is /bin/sh -c "read line; exec
    // /bin/sleep 30". An empty file gives an empty string.
    std::string raw = ProcText(pid, "cmdline"), line;
    if (!raw.empty() && raw.back() == '\0') raw.pop_back();
    std::size_t start = 0;
    for (;;) {
        const auto end = raw.find('\0', start);
        const std::string arg = raw.substr(start, end - start);
        if (!line.empty()) line += ' ';
        line += arg.find(' ') == std::string::npos ? arg : '"' + arg + '"';
        // The last argument has no NUL after it, so find returned npos and the loop ends here.
        if (end == std::string::npos) return line;
        start = end + 1;
    }
}

// The image of /proc/<pid>/exe in the layer's C:\ form.
std::string ImageOf(pid_t pid) {
    std::error_code error;
    // A failed read leaves the target empty, and the error is not checked; the conversion still
    // runs on the empty path.
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return WinApi::Utf16To8(WinApi::FromHostPath(target.string()));
}

// The CreationDate that WMI gives a running process; empty when it lists none.
std::string CreationDateOf(pid_t pid) {
    // Lists every process and matches by pid. Rows lacking either column, or whose ProcessID is
    // not an int32 or whose date is not text, are skipped.
    for (const auto& row : Framework::HostProcessWin::RunWmiRows(
             u"select ProcessID,CreationDate from Win32_Process", u"ROOT\\CIMV2")) {
        const auto id = row.find(u"ProcessID");
        const auto date = row.find(u"CreationDate");
        if (id == row.end() || date == row.end()) continue;
        const auto* number = std::get_if<std::int32_t>(&id->second);
        const auto* text = std::get_if<std::u16string>(&date->second);
        if (number != nullptr && *number == pid && text != nullptr) return WinApi::Utf16To8(*text);
    }
    return {};
}

// Runs script under /bin/sh with stdinFd as its standard input and returns -1 if the spawn fails.
// The test pipes are opened O_CLOEXEC, and dup2 onto descriptor 0 clears that flag. The read end
// therefore reaches the shell only as its stdin.
pid_t SpawnShell(const std::string& script, int stdinFd) {
    std::vector<std::string> args{"/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

class ProcessMonitorTest : public ::testing::Test {
protected:
    // Injected failures and the seeded event source are process-wide, so both are reset after each
    // test to keep them from reaching the next one.
    void TearDown() override {
        WinApi::Faults::Clear();
        WinApi::Wmi::SetEventSource(WinApi::Wmi::EventSource::Host);
    }

    // Held by shared pointers because the monitor factory takes the app, logger and process
    // operations shared.
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    std::shared_ptr<App::Utils::AppManager> app =
        std::make_shared<App::Utils::AppManager>(crypto.get());
    std::shared_ptr<Testing::RecordingLogger> logger = std::make_shared<Testing::RecordingLogger>();
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps =
        Framework::HostProcessWin::MakeProcOps();
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    QelApp::FileCache::FileMetaCache cache;
};

// A shell that later execs another program and a forked child that never execs reach the
// process map with the facts /proc gives; ended processes leave it.
TEST_F(ProcessMonitorTest, RealProcessesReachTheProcessMapAndLeaveIt) {
    RecordingSink sink;
    auto mgr = std::make_shared<Qel::Process::ProcessMgr>(*app, *procOps, *fileOps, cache, *crypto,
                                                          *logger, sink);
    auto monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, mgr);
    monitor->Start();
    // A second Start must not throw.
    monitor->Start();
    // The collector returns a flag that turns true when it has ended. The children are spawned
    // only after this and the manager's initial collection are both done.
    const auto collected = StartGoldenProcessCollector(monitor);
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsInitialCollectionDone(); }));
    ASSERT_TRUE(WaitUntil([&] { return collected->load(); }));

    // gate holds the shell in its read until a line is written. hold keeps the forked child in
    // read until every write end is closed, when read returns 0.
    int gate[2], hold[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t shell = SpawnShell("read line; exec /bin/sleep 30", gate[0]);
    ASSERT_GT(shell, 0);
    const pid_t forked = fork();
    if (forked == 0) {
        // The child's own copy of the write end would otherwise keep read from ever seeing end of
        // file.
        close(hold[1]);
        char c;
        // Only a failed read, returning -1, loops. End of file ends the loop and the child exits.
        while (read(hold[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    ASSERT_GT(forked, 0);
    // From here the parent keeps only gate[1] and hold[1].
    close(gate[0]);
    close(hold[0]);

    QelApp::Process::ProcessStaticInfoMap map;
    // Refreshes map from the manager and counts a process as present only once its entry has an
    // owner.
    auto present = [&](pid_t pid) {
        mgr->CopyProcessMap(map);
        return map.count(pid) != 0 && map.at(pid)->Owner() != nullptr;
    };
    ASSERT_TRUE(WaitUntil([&] { return present(shell) && present(forked); }));
    const auto self = static_cast<std::int64_t>(getpid());
    for (const pid_t pid : {shell, forked}) {
        const auto& info = *map.at(pid);
        EXPECT_EQ(info.reportedParentPid, self);
        EXPECT_EQ(info.LinkedParentPid(), self);
        EXPECT_TRUE(WinApi::EqualNoCase(WinApi::Utf8To16(info.Path()),
                                        WinApi::Utf8To16(ImageOf(pid))))
            << info.Path() << " vs " << ImageOf(pid);
        EXPECT_TRUE(info.IsPathValid());
        // The effective uid of /proc/<pid>/status; root is the SYSTEM account.
        const std::string status = ProcText(pid, "status");
        const auto uidLine = status.find("\nUid:");
        ASSERT_NE(uidLine, std::string::npos);
        // Skips "\nUid:", five characters; the first two numbers after it are the real and the
        // effective uid.
        std::istringstream uids(status.substr(uidLine + 5));
        unsigned real = 0, effective = 0;
        uids >> real >> effective;
        if (effective == 0) {
            EXPECT_EQ(info.Owner()->sid, "S-1-5-18");
            EXPECT_EQ(info.Owner()->userName, "SYSTEM");
        } else {
            const passwd* account = getpwuid(effective);
            ASSERT_NE(account, nullptr);
            EXPECT_EQ(info.Owner()->userName, account->pw_name);
        }
    }
    ASSERT_TRUE(map.at(shell)->CommandLine());
    EXPECT_EQ(*map.at(shell)->CommandLine(), CommandLineOf(shell));
    EXPECT_EQ(CommandLineOf(shell), "/bin/sh -c \"read line; exec /bin/sleep 30\"");
    // Kept to show below that the exec leaves the process on the same instance.
    const std::string shellInstance = map.at(shell)->instanceId;

    // The exec in the running shell refreshes its node: new image, same instance.
    ASSERT_EQ(write(gate[1], "go\n", 3), 3);
    ASSERT_TRUE(WaitUntil([&] {
        mgr->CopyProcessMap(map);
        return map.count(shell) != 0 && map.at(shell)->CommandLine() &&
               *map.at(shell)->CommandLine() == "/bin/sleep 30";
    }));
    EXPECT_EQ(map.at(shell)->instanceId, shellInstance);
    EXPECT_TRUE(WinApi::EqualNoCase(WinApi::Utf8To16(map.at(shell)->Path()),
                                    u"C:\\usr\\bin\\sleep"));
    EXPECT_GE(sink.Count(Qel::Process::ProcMgrRequest::kPostExec), 1);

    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    // Closing the last write end of hold gives the forked child end of file, so it exits and can
    // be reaped.
    close(hold[1]);
    waitpid(forked, nullptr, 0);
    close(gate[1]);
    EXPECT_TRUE(WaitUntil([&] {
        mgr->CopyProcessMap(map);
        return map.count(shell) == 0 && map.count(forked) == 0;
    }));
    // The whole run, from the collection to both exits, must log no line.
    EXPECT_TRUE(logger->Lines().empty());

    monitor.reset();
    app->ClearRunningFlag();
}

TEST_F(ProcessMonitorTest, JunkEventsAreAbsorbedOneByOne) {
    using Event = WinApi::Wmi::SeededProcessEvent;
    // Events now come only from SeedProcessEvents, each handled in the order given.
    WinApi::Wmi::SetEventSource(WinApi::Wmi::EventSource::Seeded);
    auto watcher = std::make_shared<RecordingWatcher>();
    auto monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, watcher);
    monitor->Start();
    monitor->Start();  // subscribes once

    const std::int64_t gone = 0x7FFFFFF0;  // no such process
    // The first field marks a creation (true) or a deletion (false). Of the ten events, only three
    // become requests, in this order: the creation for gone, the creation for gone - 1, and the
    // deletion for 4321.
    WinApi::Wmi::SeedProcessEvents({
        {true, Event::Target::Missing, {}},
        {true, Event::Target::Text, {}},
        {true, Event::Target::ForeignObject, {}},
        {true, Event::Target::Instance, {{"ProcessId", std::string("12")}}},
        {true, Event::Target::Instance, {{"ProcessId", -3}, {"Name", std::string("x.exe")}}},
        // Null command line, no session, gone: the path comes from ExecutablePath.
        {true,
         Event::Target::Instance,
         {{"ProcessId", gone}, {"ParentProcessId", 1}, {"ExecutablePath", std::string("C:\\nowhere\\a.exe")}}},
        // Only a name: stored as such, not a valid path.
        {true, Event::Target::Instance, {{"ProcessId", gone - 1}, {"Name", std::string("b.exe")}}},
        // No path source at all: nothing is queued.
        {true, Event::Target::Instance, {{"ProcessId", gone - 2}}},
        {false, Event::Target::Text, {}},
        {false, Event::Target::Instance, {{"ProcessId", 4321}}},
    });

    // The requests are read right after seeding, without waiting, so every seeded event must be
    // handled by the time SeedProcessEvents returns.
    std::lock_guard lock(watcher->mutex);
    ASSERT_EQ(watcher->requests.size(), 3u);
    auto& first =
        dynamic_cast<QelApp::Process::ProcCreateRequest&>(*watcher->requests[0]).process;
    EXPECT_EQ(first->pid, gone);
    EXPECT_EQ(first->parentPid, 1);
    EXPECT_EQ(first->sessionId, -1);
    EXPECT_FALSE(first->commandLine);
    EXPECT_TRUE(first->pathFound);
    EXPECT_TRUE(WinApi::EqualNoCase(WinApi::Utf8To16(first->path), u"C:\\nowhere\\a.exe"));
    auto& second =
        dynamic_cast<QelApp::Process::ProcCreateRequest&>(*watcher->requests[1]).process;
    EXPECT_EQ(second->path, "b.exe");
    EXPECT_FALSE(second->pathFound);
    // With no ParentProcessId in the event, the parent is stored as -1.
    EXPECT_EQ(second->parentPid, -1);
    EXPECT_EQ(dynamic_cast<QelApp::Process::ProcExitRequest&>(*watcher->requests[2]).pid, 4321);

    // One line per object that could not be turned into an instance; both sinks write
    // the same event type.
    std::vector<std::string> warnings;
    for (const auto& line : logger->Lines()) {
        EXPECT_EQ(line.level, "WARNING");
        EXPECT_EQ(line.tag, "PROC_MONITOR_EVENT_SINK");
        // Only the text before " Error: " is compared, so each error's detail does not matter.
        warnings.push_back(line.message.substr(0, line.message.find(" Error: ")));
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Failed to handle process event. Event type: 1",
                            "Failed to handle process event. Event type: 1",
                            "Failed to handle process event. Event type: 1"}));
}

// An event handled after its process ran another program keeps the program it was raised
// for, so its path and command line describe one program; the exec's own event brings the
// new one. An event whose program is still running takes the path through the process.
TEST_F(ProcessMonitorTest, AnEventHandledAfterAnExecDescribesTheProgramItWasRaisedFor) {
    using Event = WinApi::Wmi::SeededProcessEvent;
    WinApi::Wmi::SetEventSource(WinApi::Wmi::EventSource::Seeded);
    auto watcher = std::make_shared<RecordingWatcher>();
    auto monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, watcher);
    monitor->Start();

    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    // The exec keeps the shell's pid, so this process shows the sh image only until the exec.
    const pid_t sleeper = SpawnShell("exec /bin/sleep 30", gate[0]);
    close(gate[0]);
    ASSERT_GT(sleeper, 0);
    // Waits for the exec before the image and creation date are read.
    ASSERT_TRUE(WaitUntil([&] { return CommandLineOf(sleeper) == "/bin/sleep 30"; }));
    const std::string image = ImageOf(sleeper);
    // An exec keeps the process, and its creation time.
    const std::string created = CreationDateOf(sleeper);
    ASSERT_FALSE(created.empty());

    // Both events carry the same pid and creation time. The first has the shell's path and command
    // line, as raised before the exec; the second has the image now running.
    WinApi::Wmi::SeedProcessEvents({
        {true,
         Event::Target::Instance,
         {{"ProcessId", sleeper},
          {"CreationDate", created},
          {"ExecutablePath", std::string("C:\\bin\\sh")},
          {"CommandLine", std::string("/bin/sh -c \"exec /bin/sleep 30\"")}}},
        {true,
         Event::Target::Instance,
         {{"ProcessId", sleeper},
          {"CreationDate", created},
          {"ExecutablePath", image},
          {"CommandLine", std::string("/bin/sleep 30")}}},
    });
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    close(gate[1]);

    std::lock_guard lock(watcher->mutex);
    ASSERT_EQ(watcher->requests.size(), 2u);
    const auto& raised =
        dynamic_cast<QelApp::Process::ProcCreateRequest&>(*watcher->requests[0]).process;
    EXPECT_TRUE(WinApi::EqualNoCase(WinApi::Utf8To16(raised->path), u"C:\\bin\\sh"))
        << raised->path;
    EXPECT_TRUE(raised->pathFound);
    const auto& running =
        dynamic_cast<QelApp::Process::ProcCreateRequest&>(*watcher->requests[1]).process;
    EXPECT_TRUE(WinApi::EqualNoCase(WinApi::Utf8To16(running->path), WinApi::Utf8To16(image)))
        << running->path;
    EXPECT_TRUE(running->pathFound);
    // The event naming the running image also gets an image file.
    EXPECT_TRUE(running->imageFile);
}

// An event handled once the process it was raised for has ended, and another process holds
// its pid, opens nothing: the later process is not named, asked for its owner or killed as
// the event's, which is judged as ended. Nor does an event without a creation time.
TEST_F(ProcessMonitorTest, AnEventActsOnlyOnTheProcessCreatedWhenItWasRaised) {
    using Event = WinApi::Wmi::SeededProcessEvent;
    WinApi::Wmi::SetEventSource(WinApi::Wmi::EventSource::Seeded);
    auto watcher = std::make_shared<RecordingWatcher>();
    auto monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, watcher);
    monitor->Start();

    // The one the events were raised for, ended; then the later one, in a later clock tick.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    // The same gate read end is stdin to both shells and is closed only after the second spawn.
    const pid_t earlier = SpawnShell("exec /bin/sleep 30", gate[0]);
    ASSERT_GT(earlier, 0);
    ASSERT_TRUE(WaitUntil([&] { return CommandLineOf(earlier) == "/bin/sleep 30"; }));
    const std::string earlierCreated = CreationDateOf(earlier);
    // WaitForTickAfter waits until the clock has passed these start ticks, so the later process
    // gets a creation date of its own, checked below.
    const auto earlierTicks = TestUtil::StartTicksOf(earlier);
    kill(earlier, SIGKILL);
    waitpid(earlier, nullptr, 0);
    ASSERT_FALSE(earlierCreated.empty());
    ASSERT_TRUE(earlierTicks && TestUtil::WaitForTickAfter(*earlierTicks));
    const pid_t later = SpawnShell("exec /bin/sleep 30", gate[0]);
    close(gate[0]);
    ASSERT_GT(later, 0);
    // Kills and reaps the later process and closes gate[1] on every way out of the test, a failed
    // ASSERT included.
    struct Reaper {
        pid_t pid;
        int gate;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(gate);
        }
    } reaper{later, gate[1]};
    ASSERT_TRUE(WaitUntil([&] { return CommandLineOf(later) == "/bin/sleep 30"; }));
    const std::string laterCreated = CreationDateOf(later);
    ASSERT_NE(laterCreated, earlierCreated);

    const std::string earlierPath = "C:\\earlier\\program";
    // Every event names the later pid. Pairing it with the earlier process's creation time, or
    // with none, gives an event raised for another holder of that pid, whatever pid the later
    // process got.
    const struct {
        const char* label;
        std::optional<std::string> created;
        bool opened;
    } cases[] = {
        {"its own creation time", laterCreated, true},
        {"an earlier holder's creation time", earlierCreated, false},
        {"no creation time", std::nullopt, false},
    };
    std::vector<Event> events;
    for (const auto& c : cases) {
        Event event{true, Event::Target::Instance, {{"ProcessId", later}}};
        if (c.created) event.properties.emplace_back("CreationDate", *c.created);
        // Events that must not open the process name a path unlike the real image, so the checks
        // show which source each path came from.
        event.properties.emplace_back("ExecutablePath", c.opened ? ImageOf(later) : earlierPath);
        events.push_back(std::move(event));
    }
    WinApi::Wmi::SeedProcessEvents(events);

    std::lock_guard lock(watcher->mutex);
    ASSERT_EQ(watcher->requests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        const auto& entry =
            *dynamic_cast<QelApp::Process::ProcCreateRequest&>(*watcher->requests[i]).process;
        // Each entry has platform info, but only a matching creation time yields a handle and an
        // image file.
        ASSERT_TRUE(entry.processInfo);
        EXPECT_EQ(entry.processInfo->HasProcessHandle(), c.opened);
        EXPECT_EQ(entry.imageFile.has_value(), c.opened);
        if (c.opened) {
            EXPECT_NO_THROW(procOps->GetProcessOwnerByInfo(*entry.processInfo));
            continue;
        }
        EXPECT_TRUE(
            WinApi::EqualNoCase(WinApi::Utf8To16(entry.path), WinApi::Utf8To16(earlierPath)))
            << entry.path;
        EXPECT_TRUE(procOps->HasProcessExitedByInfo(*entry.processInfo));
        EXPECT_ANY_THROW(procOps->GetProcessOwnerByInfo(*entry.processInfo));
        EXPECT_THROW(procOps->KillProcessByInfo(*entry.processInfo, true),
                     Framework::HostProcess::ProcessEndedError);
        // The refused kill left the later process running its sleep.
        EXPECT_EQ(CommandLineOf(later), "/bin/sleep 30");
    }
}

TEST_F(ProcessMonitorTest, ConnectionAndSubscriptionFailuresNameTheirStep) {
    auto watcher = std::make_shared<RecordingWatcher>();
    // Each case makes one COM or WMI step fail. Where a key is given, it picks the call out by its
    // namespace argument.
    const struct {
        const char* function;
        const char* key;
        const char* text;
    } cases[] = {
        {"CoInitializeSecurity", "", "Failed to initialize COM security. Error: -2147467259"},
        {"CoCreateInstance", "", "Failed to create initial locator to WMI. Error: -2147467259"},
        {"ConnectServer", "ROOT\\CIMV2", "Failed to connect to server. Error: -2147467259"},
        {"CoSetProxyBlanket", "", "Failed to set security levels on the proxy. Error: -2147467259"},
    };
    for (const auto& c : cases) {
        // Cleared before each injection, so exactly one step fails per case.
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, 0x80004005u);
        try {
            // Creating the monitor runs these steps and throws on the failed one, so a return
            // counts as a test failure.
            QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, watcher);
            ADD_FAILURE() << c.function;
        } catch (const std::runtime_error& e) {
            // The code is shown as a signed 32-bit value: 0x80004005 is 2147500037, and minus 2^32
            // that gives -2147467259.
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    WinApi::Faults::Clear();
    // Security already set in this process is not a failure.
    auto first = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, watcher);
    auto second = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, watcher);

    WinApi::Wmi::SetEventSource(WinApi::Wmi::EventSource::Seeded);
    // Only the deletion subscription fails; 0x80041001 appears in the message as -2147217407.
    WinApi::Faults::Inject("ExecNotificationQueryAsync", "__InstanceDeletionEvent", 0x80041001u);
    try {
        second->Start();
        ADD_FAILURE() << "Start succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ExecNotificationQueryAsync for process delete failed. Error: -2147217407");
    }
    // The failed start leaves no creation subscription behind.
    WinApi::Wmi::SeedProcessEvents(
        {{true, WinApi::Wmi::SeededProcessEvent::Target::Instance,
          {{"ProcessId", 5}, {"Name", std::string("c.exe")}}}});
    std::lock_guard lock(watcher->mutex);
    EXPECT_TRUE(watcher->requests.empty());
}

TEST_F(ProcessMonitorTest, FailedInitialCollectionStopsTheAgent) {
    // The process snapshot fails, so the initial collection cannot read the list.
    WinApi::Faults::Inject("CreateToolhelp32Snapshot", "", 5);
    auto watcher = std::make_shared<RecordingWatcher>();
    WinApi::Wmi::SetEventSource(WinApi::Wmi::EventSource::Seeded);
    auto monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, procOps, watcher);
    // Counted before the collector thread starts, so the wait below shows that thread gone.
    const int threads = ThreadCount();
    const auto left = StartGoldenProcessCollector(monitor);
    ASSERT_TRUE(WaitUntil([&] { return left->load(); }));
    // The detached thread has gone, with its per-thread state, before the test ends.
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }));
    // A failed initial collection clears the running flag, marks the run failed and logs exactly
    // one FATAL line.
    EXPECT_FALSE(app->RunningFlag().load());
    EXPECT_TRUE(app->RunFailed());
    const auto lines = logger->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "FATAL");
    EXPECT_EQ(lines[0].tag, "PROCESS_MONITOR_INTERFACE");
    // rfind at position 0 checks that the message starts with this prefix; the reason after it is
    // not compared.
    EXPECT_EQ(lines[0].message.rfind("Failed to collect initial process list. Reason: ", 0), 0u);
}

// Lists the running processes only once its gate opens, as a reading held by a file system
// that stopped answering.
class HeldListOps : public Testing::UnusedProcOps {
public:
    void GetRunningProcesses(Framework::HostProcess::RunningProcessMap& processes, bool) override {
        // Blocks in Pass until the gate opens, with Waiting counting callers held there. It then
        // adds pids 11 and 12, with only pid and path set.
        gate->Pass();
        for (const std::int64_t pid : {11, 12}) {
            auto entry = std::make_unique<Framework::HostProcess::RunningProcessEntry>();
            entry->pid = pid;
            entry->path = "p" + std::to_string(pid) + ".exe";
            processes[pid] = std::move(entry);
        }
    }
    const std::shared_ptr<Testing::Gate> gate = std::make_shared<Testing::Gate>();
};

// Records how many processes the initial hand-over carried. Created lists the pids of creation
// requests in queue order and skips other requests.
class InitialWatcher : public RecordingWatcher {
public:
    void QueueInitialProcesses(Framework::HostProcess::RunningProcessMap& processes) override {
        std::lock_guard lock(mutex);
        initial = static_cast<int>(processes.size());
    }
    int initial = -1;  // not handed over yet
    std::vector<std::int64_t> Created() {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> pids;
        for (const auto& request : requests) {
            const auto* create = dynamic_cast<QelApp::Process::ProcCreateRequest*>(request.get());
            if (create != nullptr) pids.push_back(create->process->pid);
        }
        return pids;
    }
};

// A reading that does not end within the bound ends the initial collection with an ERROR
// line and nothing read; the processes it reads later come as creations.
TEST_F(ProcessMonitorTest, AnInitialReadingThatDoesNotEndInTimeEndsTheCollection) {
    auto held = std::make_shared<HeldListOps>();
    auto watcher = std::make_shared<InitialWatcher>();
    WinApi::Wmi::SetEventSource(WinApi::Wmi::EventSource::Seeded);
    auto monitor = QelApp::ProcessWin::CreateWinProcessMonitor(app, logger, held, watcher);
    std::shared_ptr<const std::atomic<bool>> left;
    // On every way out of the test, Finish opens the gate and waits for the collector to end, so
    // the held thread does not outlive the objects it uses. It holds left by reference, and left
    // stays null, with no wait, if the collector was never started.
    struct Finish {
        Testing::Gate& gate;
        std::shared_ptr<const std::atomic<bool>>& left;
        ~Finish() {
            gate.Open();
            if (left) WaitUntil([&] { return left->load(); });
        }
    } finish{*held->gate, left};
    // Sets the collection's bound to 200 milliseconds, which the held reading is made to exceed.
    left = StartGoldenProcessCollector(monitor, std::chrono::milliseconds(200));

    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(watcher->mutex);
        return watcher->initial >= 0;
    }));
    // Past the bound, the watcher got an empty initial list while the reading was still held in
    // Pass.
    EXPECT_EQ(watcher->initial, 0);
    EXPECT_EQ(held->gate->Waiting(), 1);
    const auto lines = logger->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].tag, "PROCESS_MONITOR_INTERFACE");
    EXPECT_EQ(
        lines[0].message,
        "The initial process collection did not end in 200 milliseconds. The processes not read "
        "yet are reported as they are read.");
    // Unlike a failed collection, a late one leaves the agent running.
    EXPECT_TRUE(app->RunningFlag().load());

    // Once opened, the held reading completes and its two processes arrive as creations in list
    // order, with no further line logged.
    held->gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return watcher->Created().size() == 2; }));
    EXPECT_EQ(watcher->Created(), (std::vector<std::int64_t>{11, 12}));
    EXPECT_EQ(logger->Lines().size(), 1u);
}

}  // namespace
