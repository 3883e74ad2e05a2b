#include "framework/windows/procops/winprocops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "framework/windows/procops/processcommandlines.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/processes.h"
#include "winapi/security.h"

using namespace Framework::HostProcessWin;
using Framework::HostProcess::ProcessStats;
using Framework::HostProcess::RunningProcessMap;
using TestUtil::ErrorOf;
using TestUtil::HelperProcess;
using TestUtil::WaitFor;

namespace {

std::string Sh(const std::string& command) {
    return TestUtil::Run(command);
}

// The canonical form of a host path: C:\ form, upper case.
std::string Canonical(const std::string& hostPath) {
    std::string path = TestUtil::WinPath8(hostPath);
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return path;
}

std::uint64_t StatusKb(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

std::map<long, long> PsParents() {
    std::map<long, long> parents;
    std::istringstream rows(Sh("ps -e -o pid=,ppid="));
    for (long pid, ppid; rows >> pid >> ppid;) parents[pid] = ppid;
    return parents;
}

class WinProcOpsTest : public ::testing::Test {
protected:
    WinProcOpsTest() { WinApi::Faults::Clear(); }
    ~WinProcOpsTest() override {
        WinApi::Faults::Clear();
        SetWmiRowSource({});
    }
    void Fail(const std::string& function, pid_t pid, WinApi::DWORD error) {
        WinApi::Faults::Inject(function, pid == 0 ? "" : std::to_string(pid), error);
    }

    TestUtil::TempDir state_{true};
    WinProcOps ops_;
};

TEST_F(WinProcOpsTest, RunningProcessesMatchPsWithPathsParentsAndOpenProcesses) {
    HelperProcess helper({"sleep", "600"});
    const auto before = PsParents();
    RunningProcessMap processes;
    ops_.GetRunningProcesses(processes, false);
    const auto after = PsParents();

    int compared = 0;
    for (const auto& [pid, ppid] : before) {
        const auto later = after.find(pid);
        if (later == after.end() || later->second != ppid) continue;  // came and went
        const auto found = processes.find(pid);
        ASSERT_NE(found, processes.end()) << pid;
        EXPECT_EQ(found->second->parentPid, ppid) << pid;
        ++compared;
    }
    EXPECT_GT(compared, 1);

    const auto& idle = processes.at(0);
    EXPECT_EQ(idle->parentPid, -1);
    EXPECT_FALSE(idle->pathFound);
    EXPECT_EQ(idle->path, "[System Process]");

    const auto& entry = processes.at(helper.pid());
    EXPECT_EQ(entry->parentPid, ::getpid());
    EXPECT_EQ(entry->path, Canonical(TestUtil::ExeOf(helper.pid())));
    EXPECT_TRUE(entry->pathFound);
    ASSERT_NE(entry->processInfo, nullptr);
    EXPECT_TRUE(entry->processInfo->HasProcessHandle());
    // Command lines and sessions come from the system's WMI.
    ASSERT_NE(entry->commandLine, nullptr);
    EXPECT_EQ(*entry->commandLine, "sleep 600");
    EXPECT_EQ(entry->sessionId, 0);
    EXPECT_FALSE(entry->flag);
}

TEST_F(WinProcOpsTest, RunningProcessesWithoutPathsOrAccess) {
    HelperProcess helper({"sleep", "600"});
    RunningProcessMap processes;
    processes[-5] = std::make_unique<Framework::HostProcess::RunningProcessEntry>();
    ops_.GetRunningProcesses(processes, true);
    EXPECT_EQ(processes.count(-5), 1u);  // other entries stay
    EXPECT_TRUE(processes.at(helper.pid())->path.empty());
    EXPECT_EQ(processes.at(helper.pid())->processInfo, nullptr);

    // A process that cannot be opened keeps its image name and the open error.
    Fail("OpenProcess", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    ops_.GetRunningProcesses(processes, false);
    const auto& entry = processes.at(helper.pid());
    EXPECT_EQ(entry->path, "sleep");
    EXPECT_FALSE(entry->pathFound);
    const auto* info = dynamic_cast<const WinProcessInfo*>(entry->processInfo.get());
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->HasProcessHandle());
    EXPECT_EQ(info->openError, WinApi::ERROR_ACCESS_DENIED);
}

TEST_F(WinProcOpsTest, CommandLinesAndSessionsComeFromTheWmiRows) {
    HelperProcess helper({"sleep", "600"});
    HelperProcess other({"sleep", "601"});
    std::u16string asked;
    SetWmiRowSource([&](const std::u16string& query, const std::u16string& nameSpace) {
        asked = query + u"|" + nameSpace;
        const auto pid = static_cast<std::int32_t>(helper.pid());
        return std::vector<WmiPropertyRow>{
            {{u"ProcessId", pid},
             {u"CommandLine", std::u16string(u"sleep 600")},
             {u"SessionId", 2}},
            // Null and mistyped values leave the defaults.
            {{u"ProcessID", static_cast<std::int32_t>(other.pid())},
             {u"CommandLine", std::monostate{}},
             {u"SessionID", std::u16string(u"1")}},
            {{u"ProcessID", std::u16string(u"1")}, {u"CommandLine", std::u16string(u"x")}},
            {{u"ProcessID", -3}, {u"SessionID", 4}},
        };
    });
    RunningProcessMap processes;
    ops_.GetRunningProcesses(processes, true);
    EXPECT_EQ(asked, u"select ProcessID,CommandLine,SessionID from Win32_Process|ROOT\\CIMV2");
    const auto& entry = processes.at(helper.pid());
    ASSERT_NE(entry->commandLine, nullptr);
    EXPECT_EQ(*entry->commandLine, "sleep 600");
    EXPECT_EQ(entry->sessionId, 2);
    EXPECT_EQ(processes.at(other.pid())->commandLine, nullptr);
    EXPECT_EQ(processes.at(other.pid())->sessionId, -1);

    SetWmiRowSource(
        [](const std::u16string&, const std::u16string&) -> std::vector<WmiPropertyRow> {
            throw std::runtime_error("ExecQuery failed. Error: -2147217392");
        });
    RunningProcessMap again;
    EXPECT_NO_THROW(ops_.GetRunningProcesses(again, true));
    EXPECT_EQ(again.at(helper.pid())->sessionId, -1);
}

TEST_F(WinProcOpsTest, SnapshotFailuresAreReported) {
    struct Case {
        const char* function;
        const char* text;
    } cases[] = {
        {"CreateToolhelp32Snapshot", "Failed to create process snapshot. Reason : 31"},
        {"Process32FirstW", "Failed to get first process. Reason: 31"},
        {"Process32NextW",
         "Failed to collect running process data. Process32Next failed. Reason: 31"},
    };
    for (const auto& c : cases) {
        WinApi::Faults::Clear();
        Fail(c.function, 0, 31);
        RunningProcessMap processes;
        EXPECT_EQ(ErrorOf([&] { ops_.GetRunningProcesses(processes, true); }), c.text);
    }
}

TEST_F(WinProcOpsTest, FiguresOfAHelperMatchProcAndPs) {
    HelperProcess helper({"sleep", "600"});
    const pid_t pid = helper.pid();
    bool isPath = false;
    EXPECT_EQ(ops_.GetProcessPath(pid, isPath), Canonical(TestUtil::ExeOf(pid)));
    EXPECT_TRUE(isPath);
    EXPECT_EQ(ops_.GetCurrentProcessPath(), Canonical(TestUtil::ExeOf(::getpid())));
    EXPECT_EQ(ops_.CurrentProcessId(), ::getpid());
    EXPECT_EQ(ops_.CurrentThreadId(), static_cast<std::uint64_t>(::gettid()));

    const auto times = ops_.GetProcessCpuTimes(pid);
    const long long started =
        std::stoll(Sh("date -d \"$(ps -o lstart= -p " + std::to_string(pid) + ")\" +%s"));
    EXPECT_LE(std::llabs(times.creationTime - started), 1);
    EXPECT_GT(ops_.GetProcessCpuTimes(-1).creationTime, 0);

    const auto memory = ops_.GetProcessMemory(pid);
    EXPECT_EQ(memory.workingSet, StatusKb(pid, "VmRSS") * 1024);
    EXPECT_EQ(memory.peakWorkingSet, StatusKb(pid, "VmHWM") * 1024);
    EXPECT_EQ(memory.pagefileUsage, (StatusKb(pid, "VmData") + StatusKb(pid, "VmStk")) * 1024);
    EXPECT_EQ(memory.privateBytes, 0u);
    EXPECT_EQ(memory.peakPrivateBytes, 0u);

    const auto io = ops_.GetProcessIo(pid);
    EXPECT_EQ(std::to_string(io.readBytes),
              Sh("awk '/^rchar:/ {print $2}' /proc/" + std::to_string(pid) + "/io"));
    EXPECT_EQ(std::to_string(ops_.GetHandleCount(pid)),
              Sh("ls /proc/" + std::to_string(pid) + "/fd | wc -l"));
    EXPECT_EQ(std::to_string(ops_.GetThreadCount(pid)),
              Sh("ps -o nlwp= -p " + std::to_string(pid) + " | tr -d ' '"));

    ProcessStats stats;
    ops_.GetProcessStats(pid, true, stats);
    EXPECT_EQ(stats.threadCount, 1);
    EXPECT_GT(stats.handleCount, 0);
    ASSERT_NE(stats.memory, nullptr);
    EXPECT_EQ(stats.memory->workingSet, StatusKb(pid, "VmRSS") * 1024);
    ASSERT_NE(stats.times, nullptr);
    EXPECT_EQ(stats.times->creationTime, times.creationTime);
    ASSERT_NE(stats.io, nullptr);
}

TEST_F(WinProcOpsTest, StatisticsLeaveEachFailingPartUnset) {
    HelperProcess helper({"sleep", "600"});
    ProcessStats stats;
    stats.memory = std::make_unique<Framework::HostProcess::ProcessMemoryCounters>();
    stats.handleCount = 99;
    Fail("GetProcessMemoryInfo", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    Fail("GetProcessHandleCount", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    ops_.GetProcessStats(helper.pid(), false, stats);
    EXPECT_EQ(stats.memory, nullptr);
    EXPECT_EQ(stats.handleCount, -1);
    EXPECT_NE(stats.io, nullptr);
    EXPECT_NE(stats.times, nullptr);
    EXPECT_EQ(stats.threadCount, -1);
    EXPECT_EQ(ErrorOf([&] { ops_.GetProcessMemory(helper.pid()); }),
              "Failed to get process level memory statistics. Error Code: 5");
}

TEST_F(WinProcOpsTest, OwnerIsTheAccountOfTheProcess) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    ASSERT_GT(child, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    const std::string proc = "/proc/" + std::to_string(child);
    ASSERT_TRUE(WaitFor([&] { return TestUtil::ExeOf(child).find("sleep") != std::string::npos; }));
    const auto owner = ops_.GetProcessOwner(child);
    EXPECT_EQ(owner.sid, WinApi::SidTextForUid(
                             static_cast<std::uint32_t>(std::stoul(Sh("stat -c %u " + proc)))));
    EXPECT_EQ(owner.userName, Sh("getent passwd " + Sh("stat -c %u " + proc) + " | cut -d: -f1"));
    EXPECT_EQ(ops_.GetProcessOwner(-1).sid, "S-1-5-18");

    struct Case {
        const char* function;
        WinApi::DWORD error;
        const char* text;
    } cases[] = {
        {"OpenProcessToken", 5,
         "Proces token could not be opened while fetching process owner. Error Code: 5"},
        {"GetTokenInformation", 1312,
         "Token information could not be fetched while fetching process owner. Error Code: 1312"},
    };
    for (const auto& c : cases) {
        WinApi::Faults::Clear();
        Fail(c.function, child, c.error);
        EXPECT_EQ(ErrorOf([&] { ops_.GetProcessOwner(child); }), c.text);
    }
}

TEST_F(WinProcOpsTest, SpecialIdsAndMissingHandles) {
    bool isPath = true;
    EXPECT_EQ(ops_.GetProcessPath(0, isPath), "[SYSTEM PROCESS]");
    EXPECT_FALSE(isPath);
    isPath = true;
    EXPECT_EQ(ops_.GetProcessPath(4, isPath), "SYSTEM");
    EXPECT_FALSE(isPath);
    EXPECT_FALSE(ops_.HasProcessExited(0));
    EXPECT_FALSE(ops_.HasProcessExitedByInfo(*OpenProcessInfo(-1)));
    EXPECT_TRUE(ops_.IsValidProcessId(0));
    EXPECT_FALSE(ops_.IsValidProcessId(-1));

    const auto none = OpenProcessInfo(0);
    EXPECT_FALSE(none->HasProcessHandle());
    EXPECT_EQ(ErrorOf([&] { GetProcessHandle(*none); }), "Process handle is not present.");
    EXPECT_EQ(ErrorOf([&] { ops_.GetProcessCpuTimesByInfo(*none); }),
              "Process handle is not present.");
    EXPECT_EQ(ErrorOf([&] { ops_.GetThreadCountByInfo(*none); }),
              "Failed to fetch process thread count. Windows platform handles are not present.");
    EXPECT_EQ(ErrorOf([&] { GetProcessPathByHandle(nullptr); }),
              "Failed to fetch module path. Code: 6");

    HelperProcess helper({"sleep", "600"});
    Fail("OpenProcess", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] {
                  bool flag;
                  ops_.GetProcessPath(helper.pid(), flag);
              }),
              "Process handle is not present.");
    EXPECT_EQ(ErrorOf([&] { ops_.HasProcessExited(helper.pid()); }),
              "Failed to get handle to the process. Error: 5");

    // The pseudo-handle is never closed; a supplied handle is.
    {
        auto own = OpenProcessInfo(-1);
        EXPECT_EQ(own->openedHandle, WinApi::GetCurrentProcess());
    }
    EXPECT_GT(ops_.GetProcessCpuTimes(-1).creationTime, 0);
    WinProcessInfo supplied(helper.pid());
    WinApi::Faults::Clear();
    supplied.suppliedHandle = WinApi::OpenProcess(WinApi::PROCESS_QUERY_INFORMATION, WinApi::FALSE,
                                                  static_cast<WinApi::DWORD>(helper.pid()));
    EXPECT_TRUE(supplied.HasProcessHandle());
    EXPECT_EQ(GetProcessHandle(supplied), supplied.suppliedHandle);
}

TEST_F(WinProcOpsTest, CommandsRunThroughTheProcessOperations) {
    Framework::HostProcess::CustomCommandSpec spec;
    spec.command = "printf abc";
    spec.options.timeout = 30;
    Framework::HostProcess::CommandExecutionResult result;
    ops_.RunCommand(spec, {"qel_cmd_test", "qel_cmd_test_SCRIPT"}, result);
    ASSERT_TRUE(result.output.has_value());
    EXPECT_EQ(*result.output, "abc");
    EXPECT_TRUE(result.success);
}

TEST_F(WinProcOpsTest, ExitTestWaitsOnTheHandleSoCode259StillEnds) {
    pid_t gone;
    {
        HelperProcess ended({"sleep", "600"});
        gone = ended.pid();
    }
    if (::kill(gone, 0) != 0) {
        EXPECT_TRUE(ops_.HasProcessExited(gone));
    }
    HelperProcess helper({"sleep", "600"});
    const auto info = OpenProcessInfo(helper.pid());
    EXPECT_FALSE(ops_.HasProcessExitedByInfo(*info));
    EXPECT_FALSE(ops_.HasProcessExited(helper.pid()));
    // Ended with the code that also means "still active".
    WinApi::HANDLE killer = WinApi::OpenProcess(WinApi::PROCESS_TERMINATE, WinApi::FALSE,
                                                static_cast<WinApi::DWORD>(helper.pid()));
    ASSERT_TRUE(WinApi::TerminateProcess(killer, WinApi::STILL_ACTIVE));
    WinApi::CloseHandle(killer);
    ASSERT_TRUE(WaitFor([&] { return ops_.HasProcessExitedByInfo(*info); }));
    WinApi::DWORD code = 0;
    ASSERT_TRUE(WinApi::GetExitCodeProcess(info->Handle(), &code));
    EXPECT_EQ(code, WinApi::STILL_ACTIVE);
    helper.Reap();
    EXPECT_TRUE(ops_.HasProcessExitedByInfo(*info));
    EXPECT_EQ(ErrorOf([&] { ops_.GetThreadCountByInfo(*info); }),
              "Procoess with given PID not found.");
}

TEST_F(WinProcOpsTest, KillWithTreeEndsEveryLevel) {
    const std::string marker = "8" + std::to_string(::getpid()) + "3";
    const std::string sleep = "sleep " + marker;
    HelperProcess top(
        {"sh", "-c", "sh -c '" + sleep + " & " + sleep + " & wait' & " + sleep + " & wait"});
    const std::string pattern = "'^slee[p] " + marker + "$'";
    struct TreeGuard {
        pid_t pid;
        ~TreeGuard() {
            const std::u16string command =
                u"taskkill /F /T /PID " + Framework::WinUtils::Utf8ToWide(std::to_string(pid));
            WinApi::_wsystem(command.c_str());
        }
    } guard{top.pid()};
    ASSERT_TRUE(WaitFor([&] { return Sh("pgrep -c -f " + pattern) == "3"; }));
    ASSERT_TRUE(WaitFor([&] { return Sh("pgrep -c -f '^sh -c slee[p] " + marker + "'") == "1"; }));

    // Refused access: nothing is killed.
    Fail("OpenProcess", top.pid(), WinApi::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] { ops_.KillProcess(top.pid(), true); }),
              "Failed to get handle to the process. Error: 5");
    EXPECT_EQ(Sh("pgrep -c -f " + pattern), "3");
    WinApi::Faults::Clear();

    const auto info = OpenProcessInfo(top.pid());
    ops_.KillProcessByInfo(*info, true);
    EXPECT_TRUE(WIFSIGNALED(top.Reap()));
    EXPECT_TRUE(WaitFor([&] { return Sh("pgrep -r R,S,D,T,t -f " + pattern).empty(); }))
        << Sh("ps -e -o pid,ppid,stat,args | grep slee[p]");
    EXPECT_TRUE(ops_.HasProcessExitedByInfo(*info));
}

TEST_F(WinProcOpsTest, KillOfAGoneProcessIsSilent) {
    pid_t gone;
    {
        HelperProcess helper({"sleep", "600"});
        gone = helper.pid();
    }
    if (::kill(gone, 0) == 0) GTEST_SKIP() << "the pid was taken again";
    EXPECT_NO_THROW(ops_.KillProcess(gone, false));
    EXPECT_NO_THROW(ops_.KillProcess(gone, true));

    HelperProcess helper({"sleep", "600"});
    ops_.KillProcess(helper.pid(), false);
    EXPECT_TRUE(WIFSIGNALED(helper.Reap()));
}

TEST_F(WinProcOpsTest, ChildCreatedAfterParent) {
    const auto self = OpenProcessInfo(-1);
    HelperProcess helper({"sleep", "600"});
    const auto child = OpenProcessInfo(helper.pid());
    EXPECT_TRUE(ops_.IsCreatedAfterParentByInfo(*self, *child));
    EXPECT_FALSE(ops_.IsCreatedAfterParentByInfo(*child, *self));
    EXPECT_TRUE(ops_.IsCreatedAfterParentByInfo(*child, *child));  // equal times count as after

    Fail("GetProcessTimes", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] { ops_.IsCreatedAfterParentByInfo(*self, *child); }),
              "Failed to get creation time for the process. Error code 5");
    EXPECT_EQ(ErrorOf([&] { ops_.IsCreatedAfterParentByInfo(*child, *self); }),
              "Failed to get creation time for the parent process. Error code 5");
    const auto none = OpenProcessInfo(0);
    EXPECT_EQ(ErrorOf([&] { ops_.IsCreatedAfterParentByInfo(*self, *none); }),
              "Process handle is not present.");
}

TEST_F(WinProcOpsTest, TerminateProcessHandleAcceptsAnEndedProcess) {
    HelperProcess helper({"sleep", "600"});
    const auto info = OpenProcessInfo(helper.pid());
    WinApi::HANDLE handle = WinApi::OpenProcess(WinApi::PROCESS_TERMINATE | WinApi::SYNCHRONIZE,
                                                WinApi::FALSE, static_cast<WinApi::DWORD>(helper.pid()));
    ops_.TerminateProcessHandle(handle);
    EXPECT_EQ(WinApi::WaitForSingleObject(handle, 20000), WinApi::WAIT_OBJECT_0);
    EXPECT_NO_THROW(ops_.TerminateProcessHandle(handle));  // access denied once ended
    WinApi::CloseHandle(handle);
    EXPECT_EQ(ErrorOf([&] { ops_.TerminateProcessHandle(handle); }),
              "Failed to terminate the process. Error: 6");
}

TEST(MakeProcOps, GivesTheWindowsOperations) {
    const auto ops = MakeProcOps();
    ASSERT_NE(dynamic_cast<WinProcOps*>(ops.get()), nullptr);
    EXPECT_EQ(ops->CurrentProcessId(), ::getpid());
}

}  // namespace
