/*
 * Tests of WinProcOps running over a Linux host. Its process list, paths, times, memory, I/O and
 * owner are checked against /proc, ps and the shell. Failures are forced by injecting an error for
 * a named API function, and for a pid where one is given, through WinApi::Faults. The WMI row
 * source is swapped to control which command lines and sessions join which processes. Killing is
 * checked for single processes, trees and lists of infos, including processes that must never be
 * ended and pids taken again by another process. The running-image tests read a process's
 * executable through the process even after its path changes. Every test starts and ends with no
 * injected faults and the system WMI source.
 */
#include "framework/windows/procops/winprocops.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/processcommandlines.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/hungfuse.h"
#include "tests/winapi/testutil/killtargets.h"
#include "tests/winapi/testutil/pidnamespace.h"
#include "tests/winapi/testutil/pidreuse.h"
#include "tests/winapi/testutil/pidsink.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/processes.h"
#include "winapi/security.h"
#include "winapi/src/creators.h"
#include "winapi/utf.h"
#include "winapi/wmi.h"

using namespace Framework::HostProcessWin;
using Framework::HostProcess::ProcessStats;
using Framework::HostProcess::RunningProcessMap;
using TestUtil::ErrorOf;
using TestUtil::HelperProcess;
using TestUtil::WaitFor;

namespace {

// Comparisons in this file expect the output without a trailing newline, e.g. a count of "3".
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

// Returns the number after "Name:" in /proc/<pid>/status: "VmRSS:    1234 kB" gives 1234, since
// stoull skips the spaces and stops at " kB". A missing line or file gives 0.
std::uint64_t StatusKb(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

// The parent each process reports: the creator the layer recorded for it (which may have
// ended, /proc naming the process that took it over), else its parent as ps shows it.
std::map<long, long> ExpectedParents() {
    std::map<long, long> parents;
    std::istringstream rows(Sh("ps -e -o pid=,ppid="));
    for (long pid, ppid; rows >> pid >> ppid;) {
        // Processes that end between ps and this read have no start ticks and keep the parent ps
        // printed.
        const auto start = TestUtil::StartTicksOf(static_cast<pid_t>(pid));
        parents[pid] =
            start ? WinApi::Creators::ParentOf(static_cast<pid_t>(pid), *start, ppid) : ppid;
    }
    return parents;
}

// The fixture holds one WinProcOps and a temporary state directory for the whole test.
class WinProcOpsTest : public ::testing::Test {
protected:
    // Clearing in the constructor and again in the destructor keeps an injected fault from one
    // test leaking into the next.
    WinProcOpsTest() { WinApi::Faults::Clear(); }
    ~WinProcOpsTest() override {
        WinApi::Faults::Clear();
        // Restores the row source some tests replace, and undoes the source root the clock-step
        // test sets.
        SetWmiRowSource(SystemWmiRowSource());
        WinApi::Wmi::SetSourceRoot("");
    }
    // A pid of 0 is passed as an empty target; the snapshot cases use it for calls that name no
    // single process.
    void Fail(const std::string& function, pid_t pid, WinApi::DWORD error) {
        WinApi::Faults::Inject(function, pid == 0 ? "" : std::to_string(pid), error);
    }

    TestUtil::TempDir state_{true};
    WinProcOps ops_;
};

TEST_F(WinProcOpsTest, RunningProcessesMatchPsWithPathsParentsAndOpenProcesses) {
    HelperProcess helper({"sleep", "600"});
    // Parents are read before and after the listing. A process is judged only if it had the same
    // parent both times, since one that started, ended or was reparented in between cannot be
    // compared.
    const auto before = ExpectedParents();
    RunningProcessMap processes;
    ops_.GetRunningProcesses(processes, false);
    const auto after = ExpectedParents();

    int compared = 0;
    for (const auto& [pid, ppid] : before) {
        const auto later = after.find(pid);
        if (later == after.end() || later->second != ppid) continue;  // came and went
        const auto found = processes.find(pid);
        ASSERT_NE(found, processes.end()) << pid;
        EXPECT_EQ(found->second->parentPid, ppid) << pid;
        ++compared;
    }
    // Needing more than one match guards against a listing that merely happens to contain the test
    // process.
    EXPECT_GT(compared, 1);

    // Pid 0 is listed as the idle entry: parent -1, no path found, and the fixed name in mixed
    // case.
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
    // Entries already in the map and not produced by the listing are left in place, so the map is
    // filled, not replaced.
    processes[-5] = std::make_unique<Framework::HostProcess::RunningProcessEntry>();
    // With the second argument true, no path is read and no process info is opened.
    ops_.GetRunningProcesses(processes, true);
    EXPECT_EQ(processes.count(-5), 1u);  // other entries stay
    EXPECT_TRUE(processes.at(helper.pid())->path.empty());
    EXPECT_EQ(processes.at(helper.pid())->processInfo, nullptr);

    // A process that cannot be opened keeps its image name and the open error.
    Fail("OpenProcess", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    // The same map is reused; the helper's entry is rewritten by this second listing.
    ops_.GetRunningProcesses(processes, false);
    const auto& entry = processes.at(helper.pid());
    EXPECT_EQ(entry->path, "sleep");
    EXPECT_FALSE(entry->pathFound);
    const auto* info = dynamic_cast<const WinProcessInfo*>(entry->processInfo.get());
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->HasProcessHandle());
    EXPECT_EQ(info->openError, WinApi::ERROR_ACCESS_DENIED);
}

// A process's creation time as WMI writes it: local time with its offset from UTC in
// minutes (here `offset`), `shift` microseconds off.
std::u16string CimCreationDate(pid_t pid, int offset, std::int64_t shift = 0) {
    // Reads the creation FILETIME (100 ns ticks), divides by 10 for microseconds, and subtracts
    // the FILETIME-to-Unix epoch offset in microseconds. It then adds the shift and offset minutes
    // times 60,000,000. An offset of -330 moves the time back 19,800,000,000 µs, so the digits
    // show the wall time 5 h 30 min behind UTC. If the times cannot be read, it returns an empty
    // string.
    WinApi::HANDLE process =
        WinApi::OpenProcess(WinApi::PROCESS_QUERY_LIMITED_INFORMATION, WinApi::FALSE, pid);
    WinApi::FILETIME created{}, exited{}, kernel{}, user{};
    const bool read = WinApi::GetProcessTimes(process, &created, &exited, &kernel, &user);
    WinApi::CloseHandle(process);
    if (!read) return u"";
    const auto ticks = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    const std::int64_t micros =
        static_cast<std::int64_t>(ticks / 10) - 11644473600000000LL + shift + offset * 60000000LL;
    const std::time_t seconds = micros / 1000000;
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[96];
    // Output shape is yyyymmddHHMMSS.micros followed by a sign and three offset digits, e.g.
    // "+000" for offset 0 and "-330" for -330.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%06lld%c%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros % 1000000), offset < 0 ? '-' : '+',
                  offset < 0 ? -offset : offset);
    return WinApi::Utf8To16(text);
}

TEST_F(WinProcOpsTest, CommandLinesAndSessionsComeFromTheWmiRowsOfTheSameProcess) {
    HelperProcess helper({"sleep", "600"});
    HelperProcess other({"sleep", "601"});
    HelperProcess later({"sleep", "602"});
    HelperProcess east({"sleep", "603"});
    std::u16string asked;
    // The lambda records the query and namespace it was called with, so the exact WQL text can be
    // checked below.
    SetWmiRowSource([&](const std::u16string& query, const std::u16string& nameSpace) {
        asked = query + u"|" + nameSpace;
        const auto pid = static_cast<std::int32_t>(helper.pid());
        // This row spells ProcessId and SessionId in a different case from the query and still
        // joins, so property names are matched without regard to case.
        return std::vector<WmiPropertyRow>{
            {{u"ProcessId", pid},
             {u"CommandLine", std::u16string(u"sleep 600")},
             {u"SessionId", 2},
             {u"CreationDate", CimCreationDate(helper.pid(), 0)}},
            // Null and mistyped values leave the defaults.
            {{u"ProcessID", static_cast<std::int32_t>(other.pid())},
             {u"CommandLine", std::monostate{}},
             {u"SessionID", std::u16string(u"1")},
             {u"CreationDate", CimCreationDate(other.pid(), 0)}},
            {{u"ProcessID", std::u16string(u"1")}, {u"CommandLine", std::u16string(u"x")}},
            {{u"ProcessID", -3}, {u"SessionID", 4}},
            // Another process that had this id: a creation time of its own, or none.
            {{u"ProcessID", static_cast<std::int32_t>(later.pid())},
             {u"CommandLine", std::u16string(u"sleep 1")},
             {u"SessionID", 3},
             {u"CreationDate", CimCreationDate(later.pid(), 0, 10000)}},
            {{u"ProcessID", static_cast<std::int32_t>(later.pid())},
             {u"CommandLine", std::u16string(u"sleep 2")},
             {u"SessionID", 3},
             {u"CreationDate", std::monostate{}}},
            // The same instant in another time zone.
            {{u"ProcessID", static_cast<std::int32_t>(east.pid())},
             {u"CommandLine", std::u16string(u"sleep 603")},
             {u"CreationDate", CimCreationDate(east.pid(), -330)}},
        };
    });
    RunningProcessMap processes;
    ops_.GetRunningProcesses(processes, false);
    EXPECT_EQ(asked,
              u"select ProcessID,CommandLine,SessionID,CreationDate from Win32_Process|"
              u"ROOT\\CIMV2");
    const auto& entry = processes.at(helper.pid());
    ASSERT_NE(entry->commandLine, nullptr);
    EXPECT_EQ(*entry->commandLine, "sleep 600");
    EXPECT_EQ(entry->sessionId, 2);
    // A null CommandLine leaves the command line null, and a SessionID given as text leaves the
    // session at -1.
    EXPECT_EQ(processes.at(other.pid())->commandLine, nullptr);
    EXPECT_EQ(processes.at(other.pid())->sessionId, -1);
    // Neither of the later pid's rows matches its creation time, so it keeps both defaults.
    EXPECT_EQ(processes.at(later.pid())->commandLine, nullptr);
    EXPECT_EQ(processes.at(later.pid())->sessionId, -1);
    // The row written with a -330 offset still joins, so the offset is applied before the times
    // are compared.
    ASSERT_NE(processes.at(east.pid())->commandLine, nullptr);
    EXPECT_EQ(*processes.at(east.pid())->commandLine, "sleep 603");

    // Without an open process nothing tells whose row it is.
    RunningProcessMap unopened;
    ops_.GetRunningProcesses(unopened, true);
    EXPECT_EQ(unopened.at(helper.pid())->commandLine, nullptr);

    // A throwing row source must not fail the listing: the entries come back with their defaults.
    SetWmiRowSource(
        [](const std::u16string&, const std::u16string&) -> std::vector<WmiPropertyRow> {
            throw std::runtime_error("ExecQuery failed. Error: -2147217392");
        });
    RunningProcessMap again;
    EXPECT_NO_THROW(ops_.GetRunningProcesses(again, false));
    EXPECT_EQ(again.at(helper.pid())->sessionId, -1);
}

// A step of the wall clock (NTP at boot, a virtual machine resumed) moves the kernel's boot
// time. Every creation time the layer gives counts from the boot time it read first, so
// WMI's rows still join their processes; here WMI reads a /proc whose boot time is 3 s later.
TEST_F(WinProcOpsTest, CommandLinesStayJoinedAfterTheClockIsStepped) {
    HelperProcess helper({"sleep", "600"});
    RunningProcessMap before;
    // A first listing reads the boot time from the real /proc; later creation times count from
    // that value.
    ops_.GetRunningProcesses(before, false);
    ASSERT_NE(before.at(helper.pid())->commandLine, nullptr);

    TestUtil::TempDir root;
    std::filesystem::create_directories(root / "proc");
    std::ifstream in("/proc/stat");
    std::string stat;
    // Copies /proc/stat line by line, moving only the btime value 3 s later; the assertion below
    // checks that a btime line was there to move.
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("btime ", 0) == 0)
            line = "btime " + std::to_string(std::stoll(line.substr(6)) + 3);
        stat += line + "\n";
    }
    ASSERT_NE(stat.find("\nbtime "), std::string::npos);
    root.Write("proc/stat", stat);
    const std::string pid = std::to_string(helper.pid());
    // Only the helper's /proc directory is linked into the fake root, so WMI can list no other
    // process.
    std::filesystem::create_directory_symlink("/proc/" + pid, root / ("proc/" + pid));
    // From here on, WMI reads the fake root, whose boot time is 3 s later than the one the layer
    // read first.
    WinApi::Wmi::SetSourceRoot(root.path());

    RunningProcessMap after;
    ops_.GetRunningProcesses(after, false);
    ASSERT_NE(after.at(helper.pid())->commandLine, nullptr);
    EXPECT_EQ(*after.at(helper.pid())->commandLine, "sleep 600");
    // The rows came from that /proc: it lists no other process.
    EXPECT_EQ(after.at(::getpid())->commandLine, nullptr);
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
        // Each case clears faults first, so only its one function fails; error 31 must appear in
        // the text, which is compared exactly, spacing included.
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
    // ps lstart has whole seconds, so the creation time may differ from it by up to 1.
    const long long started =
        std::stoll(Sh("date -d \"$(ps -o lstart= -p " + std::to_string(pid) + ")\" +%s"));
    EXPECT_LE(std::llabs(times.creationTime - started), 1);
    // -1 stands for the calling process throughout these tests.
    EXPECT_GT(ops_.GetProcessCpuTimes(-1).creationTime, 0);

    const auto memory = ops_.GetProcessMemory(pid);
    EXPECT_EQ(memory.workingSet, StatusKb(pid, "VmRSS") * 1024);
    EXPECT_EQ(memory.peakWorkingSet, StatusKb(pid, "VmHWM") * 1024);
    // pagefileUsage is VmData plus VmStk in bytes, e.g. 100 kB + 132 kB gives 232 × 1024 = 237568,
    // while the private-byte counters stay 0.
    EXPECT_EQ(memory.pagefileUsage, (StatusKb(pid, "VmData") + StatusKb(pid, "VmStk")) * 1024);
    EXPECT_EQ(memory.privateBytes, 0u);
    EXPECT_EQ(memory.peakPrivateBytes, 0u);

    const auto io = ops_.GetProcessIo(pid);
    EXPECT_EQ(std::to_string(io.readBytes),
              Sh("awk '/^rchar:/ {print $2}' /proc/" + std::to_string(pid) + "/io"));
    // The handle count is the number of entries in /proc/<pid>/fd, and the thread count is ps's
    // nlwp.
    EXPECT_EQ(std::to_string(ops_.GetHandleCount(pid)),
              Sh("ls /proc/" + std::to_string(pid) + "/fd | wc -l"));
    EXPECT_EQ(std::to_string(ops_.GetThreadCount(pid)),
              Sh("ps -o nlwp= -p " + std::to_string(pid) + " | tr -d ' '"));

    ProcessStats stats;
    // With true, every part of the stats is filled in, including a thread count of 1 for sleep.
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
    // Memory and handle count are set beforehand so the test shows that a failing part is reset
    // (null, -1) rather than left as it was.
    stats.memory = std::make_unique<Framework::HostProcess::ProcessMemoryCounters>();
    stats.handleCount = 99;
    Fail("GetProcessMemoryInfo", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    Fail("GetProcessHandleCount", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    ops_.GetProcessStats(helper.pid(), false, stats);
    EXPECT_EQ(stats.memory, nullptr);
    EXPECT_EQ(stats.handleCount, -1);
    EXPECT_NE(stats.io, nullptr);
    EXPECT_NE(stats.times, nullptr);
    // With the second argument false the thread count comes back -1, against 1 above with true.
    EXPECT_EQ(stats.threadCount, -1);
    EXPECT_EQ(ErrorOf([&] { ops_.GetProcessMemory(helper.pid()); }),
              "Failed to get process level memory statistics. Error Code: 5");
}

TEST_F(WinProcOpsTest, OwnerIsTheAccountOfTheProcess) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The child drops its group and then its user before exec; on failure it exits with 1
        // rather than run as the test's account.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    ASSERT_GT(child, 0);
    // Kills and reaps the child on every way out of the test, assertion failures included.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    const std::string proc = "/proc/" + std::to_string(child);
    // Waits for exec to finish, so the owner is read from the running sleep and not from the
    // forked copy.
    ASSERT_TRUE(WaitFor([&] { return TestUtil::ExeOf(child).find("sleep") != std::string::npos; }));
    const auto owner = ops_.GetProcessOwner(child);
    EXPECT_EQ(owner.sid, WinApi::SidTextForUid(
                             static_cast<std::uint32_t>(std::stoul(Sh("stat -c %u " + proc)))));
    EXPECT_EQ(owner.userName, Sh("getent passwd " + Sh("stat -c %u " + proc) + " | cut -d: -f1"));
    // The calling process, given as -1, reports the SID S-1-5-18.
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
        // Each fault is injected for the child alone, and the texts are compared exactly.
        EXPECT_EQ(ErrorOf([&] { ops_.GetProcessOwner(child); }), c.text);
    }
}

TEST_F(WinProcOpsTest, SpecialIdsAndMissingHandles) {
    bool isPath = true;
    // Pid 0 gives the name in upper case here, unlike the listing's entry, and pid 4 gives SYSTEM;
    // neither is reported as a path.
    EXPECT_EQ(ops_.GetProcessPath(0, isPath), "[SYSTEM PROCESS]");
    EXPECT_FALSE(isPath);
    isPath = true;
    EXPECT_EQ(ops_.GetProcessPath(4, isPath), "SYSTEM");
    EXPECT_FALSE(isPath);
    EXPECT_FALSE(ops_.HasProcessExited(0));
    EXPECT_FALSE(ops_.HasProcessExitedByInfo(*OpenProcessInfo(-1)));
    EXPECT_TRUE(ops_.IsValidProcessId(0));
    EXPECT_FALSE(ops_.IsValidProcessId(-1));

    // Pid 0 opens no handle, so every call that needs one throws, each with its own text.
    const auto none = OpenProcessInfo(0);
    EXPECT_FALSE(none->HasProcessHandle());
    EXPECT_EQ(ErrorOf([&] { GetProcessHandle(*none); }), "Process handle is not present.");
    EXPECT_EQ(ErrorOf([&] { ops_.GetProcessCpuTimesByInfo(*none); }),
              "Process handle is not present.");
    EXPECT_EQ(ErrorOf([&] { ops_.GetThreadCountByInfo(*none); }),
              "Failed to fetch process thread count. Windows platform handles are not present.");
    // A null handle reaches the module-path call and fails with code 6.
    EXPECT_EQ(ErrorOf([&] { GetProcessPathByHandle(nullptr); }),
              "Failed to fetch module path. Code: 6");

    HelperProcess helper({"sleep", "600"});
    // With OpenProcess denied, the path lookup reports the missing handle, while the exit check
    // reports the open error 5.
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
    // Faults are cleared before this direct OpenProcess, or the injected denial for the helper
    // would hit it too.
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
    // The command's output must come back exactly, with no trailing newline added.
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
    // The check runs only if the pid was not taken again; otherwise the helper's pid names another
    // process.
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
    // The exit code is STILL_ACTIVE, so the exit code alone cannot tell that the process ended;
    // the info must still report an exit.
    ASSERT_TRUE(WinApi::TerminateProcess(killer, WinApi::STILL_ACTIVE));
    WinApi::CloseHandle(killer);
    ASSERT_TRUE(WaitFor([&] { return ops_.HasProcessExitedByInfo(*info); }));
    WinApi::DWORD code = 0;
    ASSERT_TRUE(WinApi::GetExitCodeProcess(info->Handle(), &code));
    EXPECT_EQ(code, WinApi::STILL_ACTIVE);
    // After reaping, the pid no longer exists, and thread-count queries through the old info fail
    // with the not-found text.
    helper.Reap();
    EXPECT_TRUE(ops_.HasProcessExitedByInfo(*info));
    EXPECT_EQ(ErrorOf([&] { ops_.GetThreadCountByInfo(*info); }),
              "Procoess with given PID not found.");
}

TEST_F(WinProcOpsTest, KillWithTreeEndsEveryLevel) {
    // A marker made from this test's pid lets the patterns match only the sleeps this test starts.
    const std::string marker = "8" + std::to_string(::getpid()) + "3";
    const std::string sleep = "sleep " + marker;
    // The tree is an outer sh with an inner sh running two sleeps, plus one more sleep: three
    // sleeps and one inner shell in all.
    HelperProcess top(
        {"sh", "-c", "sh -c '" + sleep + " & " + sleep + " & wait' & " + sleep + " & wait"});
    // The bracket in "slee[p]" keeps the pattern from matching the command line of the pgrep or
    // shell that carries it.
    const std::string pattern = "'^slee[p] " + marker + "$'";
    // Ends the whole tree with taskkill if the test stops early, so no sleeps outlive it.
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
    // A refused open must throw before anything is ended: all three sleeps are still counted
    // afterwards.
    EXPECT_EQ(ErrorOf([&] { ops_.KillProcess(top.pid(), true); }),
              "Failed to get handle to the process. Error: 5");
    EXPECT_EQ(Sh("pgrep -c -f " + pattern), "3");
    WinApi::Faults::Clear();

    const auto info = OpenProcessInfo(top.pid());
    ops_.KillProcessByInfo(*info, true);
    EXPECT_TRUE(WIFSIGNALED(top.Reap()));
    // Only live states are counted, so unreaped zombies of the killed sleeps do not keep the wait
    // going.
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
    // If another process has taken the pid, killing it would end an unrelated process, so the test
    // skips.
    if (::kill(gone, 0) == 0) GTEST_SKIP() << "the pid was taken again";
    // Killing an ended pid, with or without its tree, throws nothing.
    EXPECT_NO_THROW(ops_.KillProcess(gone, false));
    EXPECT_NO_THROW(ops_.KillProcess(gone, true));

    HelperProcess helper({"sleep", "600"});
    ops_.KillProcess(helper.pid(), false);
    EXPECT_TRUE(WIFSIGNALED(helper.Reap()));
}

// One kill over several processes gives an outcome per info, in order: a process below
// another of the kill dies with that one's tree and counts as killed, one that had ended is
// Ended, the caller is refused while the others are still killed.
TEST_F(WinProcOpsTest, KillOfSeveralGivesEachItsOutcomeAndEndsEveryTree) {
    using State = Framework::HostProcess::KillOutcome::State;
    TestUtil::SleepTree first("5" + std::to_string(::getpid()) + "0");
    TestUtil::SleepTree second("5" + std::to_string(::getpid()) + "1");
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(second.Started());
    // The info is opened while the process lives; it is then killed and reaped before the kill, so
    // that entry must come back Ended.
    auto ended = std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "600"});
    const auto endedInfo = OpenProcessInfo(ended->pid());
    ended.reset();  // killed and reaped
    const auto firstInfo = OpenProcessInfo(first.pid());
    const auto innerInfo = OpenProcessInfo(first.inner());
    const auto secondInfo = OpenProcessInfo(second.pid());
    const auto selfInfo = OpenProcessInfo(-1);

    // innerInfo names a process inside first's tree, listed after first, so it has already died
    // with that tree when its turn comes and still counts as Killed.
    const auto outcomes = ops_.KillProcessesByInfo(
        {firstInfo.get(), endedInfo.get(), selfInfo.get(), innerInfo.get(), secondInfo.get()},
        true);
    ASSERT_EQ(outcomes.size(), 5u);
    const std::vector<State> states = {State::Killed, State::Ended, State::Failed, State::Killed,
                                       State::Killed};
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(outcomes[i].state, states[i]) << i << ": " << outcomes[i].error;
    }
    // The caller's own entry fails with access denied (error 5), and the entries after it are
    // still killed.
    EXPECT_EQ(outcomes[2].error, "Failed to terminate the process. Error: 5");
    EXPECT_TRUE(first.Ended());
    EXPECT_TRUE(second.Ended());
}

// Processes that cannot halt (each waiting in vfork) hold a tree kill up to its deadline:
// a kill of several shares one.
TEST_F(WinProcOpsTest, KillOfSeveralThatCannotHaltTakesOneDeadline) {
    std::vector<std::unique_ptr<TestUtil::VforkWaiter>> stuck;
    std::vector<std::unique_ptr<WinProcessInfo>> infos;
    std::vector<const Framework::HostProcess::IProcessPlatformInfo*> named;
    // Six processes stuck in vfork: each is waited on until it is truly waiting before its info is
    // opened.
    for (int i = 0; i < 6; ++i) {
        stuck.push_back(std::make_unique<TestUtil::VforkWaiter>());
        ASSERT_TRUE(stuck.back()->Waiting());
        infos.push_back(OpenProcessInfo(stuck.back()->pid()));
        named.push_back(infos.back().get());
    }
    // The time is measured around the whole kill, so the bound covers all six processes together.
    const auto start = std::chrono::steady_clock::now();
    const auto outcomes = ops_.KillProcessesByInfo(named, true);
    // The deadline is 5 s: one of them each would take six.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.state, Framework::HostProcess::KillOutcome::State::Killed)
            << outcome.error;
    }
    for (const auto& process : stuck) EXPECT_TRUE(process->Ended()) << process->pid();
}

// The state letter of /proc/<pid>/stat; 0 when there is no such process.
char StateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // The name field sits in parentheses and may contain spaces or ')', so the last ')' is used
    // and the state letter is two characters after it. "12 (a b) S 1" gives 'S'.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool Alive(pid_t pid) {
    const char state = StateOf(pid);
    // Zombie (Z) and dead (X) states count as not alive, as does a missing process.
    return state != 0 && state != 'Z' && state != 'X';
}

// Inside a pid namespace of its own: pid 1 is a shell, the test's parent another.
TEST_F(WinProcOpsTest, NeitherTheCallerNorItsAncestorsNorInitAreEverKilled) {
    // The helper runs this test inside a new pid namespace and reports how it went; Ran means this
    // is the outer process, whose part is done, and any other result means this process is the one
    // inside.
    const auto where = TestUtil::RunInOwnPidNamespace("sh -c \"$TEST; exit \\$?\"; exit $?");
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;
    const pid_t parent = ::getppid();
    ASSERT_GT(parent, 1);
    // -1, the caller's own pid, its parent and pid 1 are each checked.
    for (const std::int64_t pid :
         {std::int64_t{-1}, std::int64_t{::getpid()}, std::int64_t{parent}, std::int64_t{1}}) {
        SCOPED_TRACE(pid);
        const auto info = OpenProcessInfo(pid);
        ASSERT_TRUE(info->HasProcessHandle());
        // An opened info does not help: killing through it is refused with error 5.
        EXPECT_EQ(ErrorOf([&] { ops_.KillProcessByInfo(*info, true); }),
                  "Failed to terminate the process. Error: 5");
        // No caller gets around it: the layer refuses every termination of them.
        WinApi::HANDLE handle =
            WinApi::OpenProcess(WinApi::PROCESS_TERMINATE, WinApi::FALSE,
                                static_cast<WinApi::DWORD>(pid == -1 ? ::getpid() : pid));
        ASSERT_NE(handle, nullptr);
        EXPECT_FALSE(WinApi::TerminateProcess(handle, 9));
        EXPECT_EQ(WinApi::GetLastError(), WinApi::ERROR_ACCESS_DENIED);
        WinApi::CloseHandle(handle);
        // By pid, the same refusal throws nothing.
        EXPECT_NO_THROW(ops_.KillProcess(pid == -1 ? ::getpid() : pid, true));
    }
    // Even the pseudo-handle of the current process cannot end it.
    EXPECT_FALSE(WinApi::TerminateProcess(WinApi::GetCurrentProcess(), 9));
    EXPECT_TRUE(Alive(parent));
    EXPECT_TRUE(Alive(1));
}

// Kernel threads ignore signals anyway; the layer refuses them all the same.
TEST_F(WinProcOpsTest, AKernelThreadIsNeverKilled) {
    std::ifstream in("/proc/2/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.find("(kthreadd)") == std::string::npos) {
        GTEST_SKIP() << "pid 2 is no kernel thread here";
    }
    WinApi::HANDLE handle = WinApi::OpenProcess(WinApi::PROCESS_TERMINATE, WinApi::FALSE, 2);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(WinApi::TerminateProcess(handle, 0));
    EXPECT_EQ(WinApi::GetLastError(), WinApi::ERROR_ACCESS_DENIED);
    WinApi::CloseHandle(handle);
    // taskkill run on pid 2 exits with 1, and the kill through an info is refused with error 5.
    EXPECT_EQ(WinApi::_wsystem(u"taskkill /F /T /PID 2"), 1);
    EXPECT_EQ(ErrorOf([&] { ops_.KillProcessByInfo(*OpenProcessInfo(2), false); }),
              "Failed to terminate the process. Error: 5");
}

// Inside a pid namespace of its own, so that the next pid can be chosen: A is seen and
// ends, B takes its pid. Nothing done through A's info reaches B or B's child.
TEST_F(WinProcOpsTest, AnInfoOfAnEndedProcessNeverReachesTheOneThatTookItsId) {
    const auto where = TestUtil::RunInOwnPidNamespace();
    if (where == TestUtil::PidNamespace::Unavailable) GTEST_SKIP() << "no pid namespace here";
    if (where == TestUtil::PidNamespace::Ran) return;
    // A is started and its info and start ticks taken while it runs, then it is ended and reaped
    // so its pid becomes free.
    auto first = std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "600"});
    const pid_t id = first->pid();
    const auto info = OpenProcessInfo(id);
    ASSERT_TRUE(info->HasProcessHandle());
    const auto firstStart = TestUtil::StartTicksOf(id);
    ASSERT_TRUE(firstStart.has_value());
    first.reset();  // ended and reaped
    // B must start in a later clock tick than A: within one tick the two are one identity.
    ASSERT_TRUE(TestUtil::WaitForTickAfter(*firstStart));

    std::unique_ptr<HelperProcess> successor;
    // Steers the next pid to A's and starts a shell, retrying up to 20 times until the new process
    // actually gets that pid.
    for (int attempt = 0; attempt < 20 && (successor == nullptr || successor->pid() != id);
         ++attempt) {
        successor.reset();
        ASSERT_TRUE(TestUtil::SteerNextPid(id));
        successor = std::make_unique<HelperProcess>(
            std::vector<std::string>{"sh", "-c", "sleep 600 & wait"});
    }
    ASSERT_EQ(successor->pid(), id);
    const auto successorStart = TestUtil::StartTicksOf(id);
    ASSERT_TRUE(successorStart.has_value());
    // A later start tick is what tells B from A; the wait above ensures it.
    ASSERT_GT(*successorStart, *firstStart);
    pid_t grandchild = 0;
    // Waits until B's child has exec'd sleep, so it is a real process of B's tree that a wrong
    // kill would reach.
    ASSERT_TRUE(WaitFor([&] {
        const std::string found = Sh("pgrep -P " + std::to_string(id));
        grandchild = found.empty() ? 0 : std::stoi(found);
        return grandchild > 0 && TestUtil::ExeOf(grandchild).find("sleep") != std::string::npos;
    }));

    // The old info reports an exit and refuses every query, although a live process now has its
    // pid.
    EXPECT_TRUE(ops_.HasProcessExitedByInfo(*info));
    EXPECT_THROW(ops_.KillProcessByInfo(*info, true), Framework::HostProcess::ProcessEndedError);
    EXPECT_EQ(ErrorOf([&] { ops_.GetThreadCountByInfo(*info); }),
              "Procoess with given PID not found.");
    EXPECT_THROW(ops_.GetProcessOwnerByInfo(*info), std::runtime_error);
    EXPECT_THROW(ops_.GetProcessMemoryByInfo(*info), std::runtime_error);
    EXPECT_THROW(ops_.GetProcessIoByInfo(*info), std::runtime_error);
    EXPECT_THROW(ops_.GetHandleCountByInfo(*info), std::runtime_error);
    EXPECT_THROW(ops_.GetProcessPathByInfo(*info), std::runtime_error);

    // A tree kill issued right after A's handle was used names A: it finds no process.
    WinApi::DWORD code = 0;
    // A's handle is used just before the taskkill, so the id in that command names A; exit status
    // 128 means no process was found.
    WinApi::GetExitCodeProcess(info->Handle(), &code);
    const std::u16string command =
        u"taskkill /F /T /PID " + Framework::WinUtils::Utf8ToWide(std::to_string(id));
    EXPECT_EQ(WinApi::_wsystem(command.c_str()), 128);

    // Each id of one tree kill names the process of the handle last used on it: A's id
    // still names A after another handle was used.
    HelperProcess other({"sleep", "600"});
    const auto otherInfo = OpenProcessInfo(other.pid());
    // A's handle is used before the other's. Yet the id in the command still names A, while the
    // other process is killed, as its zombie state shows.
    WinApi::GetExitCodeProcess(info->Handle(), &code);
    WinApi::GetExitCodeProcess(otherInfo->Handle(), &code);
    const std::u16string both =
        command + u" /PID " + Framework::WinUtils::Utf8ToWide(std::to_string(other.pid()));
    EXPECT_EQ(WinApi::_wsystem(both.c_str()), 128);
    ASSERT_TRUE(WaitFor([&] { return StateOf(other.pid()) == 'Z'; }));

    // A kill of several never names the ended one.
    HelperProcess third({"sleep", "600"});
    // The temporary info for third lives until the end of this full expression, so it is valid for
    // the whole call.
    const auto outcomes =
        ops_.KillProcessesByInfo({info.get(), OpenProcessInfo(third.pid()).get()}, true);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].state, Framework::HostProcess::KillOutcome::State::Ended);
    EXPECT_EQ(outcomes[1].state, Framework::HostProcess::KillOutcome::State::Killed);

    // Through all of the above, B and its child were never reached.
    EXPECT_TRUE(Alive(id));
    EXPECT_TRUE(Alive(grandchild));
}

// The running image opened through the process is read by the file operations through the
// path it gives: its facts are those of the file the process runs, also once another file
// was renamed over its path, and the signature listed for its path is its own only while the
// path names it. A process that has ended, with no file of its exec recorded, has no image to
// open.
TEST_F(WinProcOpsTest, TheRunningImageIsReadThroughTheProcessWhateverItsPathNames) {
    // The copy of sleep gets its own path so that it can be renamed over and listed with a
    // signature.
    const std::string image = state_ / "tool";
    std::filesystem::copy_file("/bin/sleep", image);
    const std::string windowsPath = TestUtil::WinPath8(image);
    // Backslashes of the Windows path are doubled for JSON, so each '\' in the key becomes two.
    state_.Write(
        "signatures.json", R"({")" + [&] {
            std::string escaped;
            for (const char c : windowsPath) {
                if (c == '\\') escaped.push_back('\\');
                escaped.push_back(c);
            }
            return escaped;
        }() + R"(": {"result": 0}})");
    HelperProcess helper({image, "600"});
    ASSERT_GT(helper.pid(), 0);
    const auto info = OpenProcessInfo(helper.pid());
    const auto fileOps = Framework::HostFileWin::MakeFileOps();
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size("/bin/sleep"));
    std::ofstream(state_ / "unlisted") << "unlisted";
    const auto listed = fileOps->VerifyFileSignature(windowsPath);
    const auto unlisted = fileOps->VerifyFileSignature(TestUtil::WinPath8(state_ / "unlisted"));
    // The listed and unlisted results must differ, or the signature checks below could not tell
    // which file was read.
    ASSERT_NE(listed, unlisted);
    {
        // With no record of the exec's file, the image is read through the process: readPath
        // differs from the path and atImagePath is false.
        const auto running = ops_.OpenRunningImageByInfo(*info, windowsPath, std::nullopt);
        ASSERT_TRUE(running.has_value());
        EXPECT_NE(running->readPath, windowsPath);
        EXPECT_FALSE(running->atImagePath);
        EXPECT_EQ(fileOps->GetFileSizeBytes(running->readPath), size);
        EXPECT_EQ(fileOps->VerifyFileSignature(running->readPath), listed);
    }

    // Renaming another file over the path leaves the process running the old inode.
    std::ofstream(image + ".new") << "another program";
    std::filesystem::rename(image + ".new", image);
    EXPECT_FALSE(ops_.IsRunningImageByInfo(*info, windowsPath));
    const auto running = ops_.OpenRunningImageByInfo(*info, windowsPath, std::nullopt);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(fileOps->GetFileSizeBytes(running->readPath), size);
    EXPECT_EQ(fileOps->ReadFileHead(running->readPath, 4), std::string("\x7f"
                                                                       "ELF"));
    // The size and ELF head still match the running copy, but the signature listed for the path
    // now belongs to another file, so the result is the unlisted one.
    EXPECT_EQ(fileOps->VerifyFileSignature(running->readPath), unlisted);

    // Once the process has been killed and no record is given, there is no image to open; the
    // earlier result stays readable while it is held.
    helper.Kill();
    EXPECT_THROW(ops_.OpenRunningImageByInfo(*info, windowsPath, std::nullopt),
                 Framework::HostProcess::ProcessEndedError);
    // What was opened stays readable until let go.
    EXPECT_EQ(fileOps->GetFileSizeBytes(running->readPath), size);
}

// A process that has ended is read from the file at its path only while that is the file
// read at its exec (same device and inode, same stamp), as the open file itself tells: not
// once another file was renamed over the path, the file rewritten in place or removed.
TEST_F(WinProcOpsTest, AnEndedProcessIsReadFromItsPathOnlyWhileThatIsTheFileItRan) {
    const auto fileOps = Framework::HostFileWin::MakeFileOps();
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size("/bin/sleep"));
    struct Case {
        const char* label;
        std::function<void(const std::string&)> change;
        bool opens;
    };
    // Only the untouched file still matches the record once the process has ended. A rename over
    // the path, an append in place or a removal each make the open fail with ProcessEndedError.
    const std::vector<Case> cases{
        {"untouched", [](const std::string&) {}, true},
        {"another file renamed over it",
         [](const std::string& image) {
             std::filesystem::copy_file("/bin/sleep", image + ".new");
             std::filesystem::rename(image + ".new", image);
         },
         false},
        {"rewritten in place",
         [](const std::string& image) { std::ofstream(image, std::ios::app) << "more"; }, false},
        {"removed", [](const std::string& image) { std::filesystem::remove(image); }, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string image = state_ / ("ended-" + std::to_string(i));
        std::filesystem::copy_file("/bin/sleep", image);
        const std::string windowsPath = TestUtil::WinPath8(image);
        HelperProcess helper({image, "600"});
        ASSERT_GT(helper.pid(), 0);
        const auto info = OpenProcessInfo(helper.pid());
        // Waits for exec, so the recorded file id is that of the copy and not of the helper's
        // launcher.
        ASSERT_TRUE(WaitFor([&] { return TestUtil::ExeOf(helper.pid()) == image; }));
        // The record is taken while the process runs and is later passed in to check the file at
        // the path.
        const auto recorded = GetProcessImageFileIdByHandle(info->Handle());
        ASSERT_TRUE(recorded.has_value());
        helper.Kill();
        c.change(image);
        if (!c.opens) {
            EXPECT_THROW(ops_.OpenRunningImageByInfo(*info, windowsPath, recorded),
                         Framework::HostProcess::ProcessEndedError);
            continue;
        }
        // For an ended process, the untouched file is opened from its path (atImagePath true), yet
        // read through its own readPath.
        const auto opened = ops_.OpenRunningImageByInfo(*info, windowsPath, recorded);
        ASSERT_TRUE(opened.has_value());
        EXPECT_TRUE(opened->atImagePath);
        EXPECT_NE(opened->readPath, windowsPath);
        EXPECT_EQ(fileOps->GetFileSizeBytes(opened->readPath), size);
        // Another file put at the path now leaves what was opened as it was.
        std::filesystem::rename(image, image + ".aside");
        std::filesystem::copy_file("/bin/true", image);
        EXPECT_EQ(fileOps->GetFileSizeBytes(opened->readPath), size);
    }

    // A file system that does not answer tells nothing: not answered, not another file.
    TestUtil::HungFuse fuse("/bin/sleep", "ended-fuse");
    // Without FUSE the hung-filesystem case cannot run, so the test skips after the file cases.
    if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
    HelperProcess helper({fuse.FilePath(), "600"});
    ASSERT_GT(helper.pid(), 0);
    const auto info = OpenProcessInfo(helper.pid());
    ASSERT_TRUE(WaitFor([&] { return TestUtil::ExeOf(helper.pid()) == fuse.FilePath(); }));
    const auto recorded = GetProcessImageFileIdByHandle(info->Handle());
    ASSERT_TRUE(recorded.has_value());
    helper.Kill();
    fuse.StopAnswering();
    // A filesystem that stops answering gives its own error, not the ended-process one.
    EXPECT_THROW(ops_.OpenRunningImageByInfo(*info, TestUtil::WinPath8(fuse.FilePath()), recorded),
                 Framework::HostProcess::FileSystemNotAnsweringError);
}

// A running process that has run another file since the exec recorded gives only the image
// recorded: the file at its path while that is still it, else nothing; without a record, the
// image it runs now.
TEST_F(WinProcOpsTest, AProcessThatRanAnotherFileGivesOnlyTheImageRecordedAtItsExec) {
    const auto fileOps = Framework::HostFileWin::MakeFileOps();
    const std::string first = state_ / "first-image";
    const std::string next = state_ / "next-image";
    const std::string flag = state_ / "exec-now";
    std::filesystem::copy_file("/bin/sh", first);
    std::filesystem::copy_file("/bin/sleep", next);
    const auto firstSize = static_cast<std::int64_t>(std::filesystem::file_size(first));
    const auto nextSize = static_cast<std::int64_t>(std::filesystem::file_size(next));
    // The two copies must differ in size, so file size alone tells which image was read.
    ASSERT_NE(firstSize, nextSize);
    // The copy of sh spins until the flag file exists and then execs the copy of sleep, so the
    // test controls when the second exec happens.
    HelperProcess helper(
        {first, "-c", "while [ ! -e '" + flag + "' ]; do :; done; exec '" + next + "' 600"});
    ASSERT_GT(helper.pid(), 0);
    const auto info = OpenProcessInfo(helper.pid());
    ASSERT_TRUE(WaitFor([&] { return TestUtil::ExeOf(helper.pid()) == first; }));
    const auto recorded = GetProcessImageFileIdByHandle(info->Handle());
    ASSERT_TRUE(recorded.has_value());
    const std::string firstPath = TestUtil::WinPath8(first);
    // While the recorded file still runs, it is read through the process rather than from the
    // path.
    const auto before = ops_.OpenRunningImageByInfo(*info, firstPath, recorded);
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->atImagePath);
    EXPECT_EQ(fileOps->GetFileSizeBytes(before->readPath), firstSize);

    std::ofstream(flag) << "now";
    ASSERT_TRUE(WaitFor([&] { return TestUtil::ExeOf(helper.pid()) == next; }));
    // After the exec, the record points to the first file: it is opened at its path (atImagePath
    // true), while with no record the image read is the one running now.
    const auto recordedOnly = ops_.OpenRunningImageByInfo(*info, firstPath, recorded);
    ASSERT_TRUE(recordedOnly.has_value());
    EXPECT_TRUE(recordedOnly->atImagePath);
    EXPECT_EQ(fileOps->GetFileSizeBytes(recordedOnly->readPath), firstSize);
    const auto running = ops_.OpenRunningImageByInfo(*info, firstPath, std::nullopt);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(fileOps->GetFileSizeBytes(running->readPath), nextSize);
    // Another file at its path: the image recorded is had no more.
    std::filesystem::remove(first);
    std::filesystem::copy_file("/bin/sleep", first);
    // Once another file stands at the first path, the recorded image is gone and the call reports
    // ProcessEndedError.
    EXPECT_THROW(ops_.OpenRunningImageByInfo(*info, firstPath, recorded),
                 Framework::HostProcess::ProcessEndedError);
}

TEST_F(WinProcOpsTest, ChildCreatedAfterParent) {
    const auto self = OpenProcessInfo(-1);
    HelperProcess helper({"sleep", "600"});
    const auto child = OpenProcessInfo(helper.pid());
    EXPECT_TRUE(ops_.IsCreatedAfterParentByInfo(*self, *child));
    EXPECT_FALSE(ops_.IsCreatedAfterParentByInfo(*child, *self));
    EXPECT_TRUE(ops_.IsCreatedAfterParentByInfo(*child, *child));  // equal times count as after

    // The error text names the argument that failed: as the second argument it is "the process",
    // as the first "the parent process".
    Fail("GetProcessTimes", helper.pid(), WinApi::ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] { ops_.IsCreatedAfterParentByInfo(*self, *child); }),
              "Failed to get creation time for the process. Error code 5");
    EXPECT_EQ(ErrorOf([&] { ops_.IsCreatedAfterParentByInfo(*child, *self); }),
              "Failed to get creation time for the parent process. Error code 5");
    // An info with no handle is refused before any times are read.
    const auto none = OpenProcessInfo(0);
    EXPECT_EQ(ErrorOf([&] { ops_.IsCreatedAfterParentByInfo(*self, *none); }),
              "Process handle is not present.");
}

// Creation and deletion events of the layer's host source while it lives: with the
// connector, a deletion tells that the layer has taken the process's end.
class ProcessEventWatch {
public:
    ProcessEventWatch() {
        using namespace WinApi;
        // If COM cannot start, the watch stays empty and HasConnector is false, so the test that
        // uses it skips.
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
        initialised_ = true;
        IWbemLocator* locator = nullptr;
        if (CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                             reinterpret_cast<void**>(&locator)) != S_OK) {
            return;
        }
        BSTR ns = SysAllocString(u"ROOT\\CIMV2");
        // A failed connect leaves services_ null, and the constructor stops before any
        // subscription.
        locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_);
        SysFreeString(ns);
        locator->Release();
        if (services_ == nullptr) return;
        createdOn_ = Subscribe(u"__InstanceCreationEvent", created);
        deletedOn_ = Subscribe(u"__InstanceDeletionEvent", deleted);
    }
    // Subscriptions are cancelled before services_ is released, and CoUninitialize runs only after
    // a successful CoInitializeEx. The sinks are members, so they are destroyed only after this
    // body has cancelled the calls that write to them.
    ~ProcessEventWatch() {
        if (createdOn_) services_->CancelAsyncCall(&created);
        if (deletedOn_) services_->CancelAsyncCall(&deleted);
        if (services_ != nullptr) services_->Release();
        if (initialised_) WinApi::CoUninitialize();
    }
    // Copying would release the same services_ twice and leave the subscriptions pointing at the
    // original sinks.
    ProcessEventWatch(const ProcessEventWatch&) = delete;
    ProcessEventWatch& operator=(const ProcessEventWatch&) = delete;

    // True only if both subscriptions started and the active event source is the connector.
    bool HasConnector() const {
        return createdOn_ && deletedOn_ && WinApi::Wmi::ActiveEventSourceKind() == "connector";
    }

    TestUtil::PidSink created;
    TestUtil::PidSink deleted;

private:
    bool Subscribe(const std::u16string& eventClass, TestUtil::PidSink& sink) {
        using namespace WinApi;
        BSTR wql = SysAllocString(u"WQL");
        // WITHIN 1 asks WMI to poll for the event class once a second, limited to Win32_Process
        // instances.
        const std::u16string text =
            u"SELECT * FROM " + eventClass + u" WITHIN 1 WHERE TargetInstance ISA 'Win32_Process'";
        BSTR query = SysAllocString(text.c_str());
        // Only WBEM_S_NO_ERROR counts as subscribed; both BSTRs are freed either way.
        const bool done =
            services_->ExecNotificationQueryAsync(wql, query, 0, nullptr, &sink) == WBEM_S_NO_ERROR;
        SysFreeString(wql);
        SysFreeString(query);
        return done;
    }

    bool initialised_ = false;
    bool createdOn_ = false;
    bool deletedOn_ = false;
    WinApi::IWbemServices* services_ = nullptr;
};

// Opens a fifo for writing once its reader is there (bounded) and writes a line.
bool WriteLine(const std::string& fifo) {
    int writer = -1;
    if (!WaitFor([&] {
            // A non-blocking write-only open of a FIFO fails while no reader has it open, so the
            // open is retried until the reader arrives or WaitFor gives up.
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        })) {
        return false;
    }
    // The reader needs the full three bytes "go\n" to finish its read, so a short write counts as
    // failure.
    const bool written = ::write(writer, "go\n", 3) == 3;
    ::close(writer);
    return written;
}

// A process that had ended before another was created is not its parent (a process that
// took its pid created it); the process that forked a child is, also when it ended right
// after. The layer knows when a process ended from the connector.
TEST_F(WinProcOpsTest, AParentThatEndedBeforeTheChildWasCreatedIsNotItsParent) {
    ProcessEventWatch watch;
    if (!watch.HasConnector()) GTEST_SKIP() << "the process-event connector is not available";

    // Heard of before it ends, as the agent hears of every process it asks about.
    auto ended = std::make_unique<HelperProcess>(std::vector<std::string>{"sleep", "600"});
    const pid_t endedPid = ended->pid();
    const auto endedInfo = OpenProcessInfo(endedPid);
    // The creation event is awaited so the layer has seen the process before it ends, and the
    // deletion event so it has taken its end.
    ASSERT_TRUE(watch.created.WaitFor(endedPid));
    ended.reset();  // killed and reaped
    ASSERT_TRUE(watch.deleted.WaitFor(endedPid));
    // The next process starts in a later clock tick than the end.
    ASSERT_TRUE(TestUtil::WaitForTickAfter(TestUtil::BootTicksNow()));
    HelperProcess later({"sleep", "600"});
    const auto laterInfo = OpenProcessInfo(later.pid());
    // A process that ended before the later one was created is not taken as its parent, while the
    // test process, still running, is.
    EXPECT_FALSE(ops_.IsCreatedAfterParentByInfo(*endedInfo, *laterInfo));
    EXPECT_TRUE(ops_.IsCreatedAfterParentByInfo(*OpenProcessInfo(-1), *laterInfo));

    TestUtil::TempDir dir;
    const std::string go = dir.path() + "/go";
    const std::string childFile = dir.path() + "/child";
    // The creator blocks on this FIFO, so its creation event can be seen before it forks.
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // $1 and $2 are the FIFO and the file where the creator writes the pid of the sleep it starts
    // in the background.
    HelperProcess creator({"/bin/sh", "-c", "read l < \"$1\"; /bin/sleep 600 & echo $! > \"$2\"",
                           "creator", go, childFile});
    const pid_t creatorPid = creator.pid();
    const auto creatorInfo = OpenProcessInfo(creatorPid);
    ASSERT_TRUE(watch.created.WaitFor(creatorPid));
    ASSERT_TRUE(WriteLine(go));
    // Reaping the creator shows it ended right after its fork, leaving the child behind.
    creator.Reap();  // it ends right after its fork
    pid_t child = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::ifstream in(childFile);
        return static_cast<bool>(in >> child) && child > 0;
    }));
    // Kills the orphaned sleep on the way out; it is not this process's child, so it is not reaped
    // here.
    struct Ender {
        pid_t pid;
        ~Ender() { ::kill(pid, SIGKILL); }
    } ender{child};
    // The child's info is opened only after the creator's end has been heard, so the test checks
    // the parent relation after the parent has ended.
    ASSERT_TRUE(watch.deleted.WaitFor(creatorPid));
    const auto childInfo = OpenProcessInfo(child);
    EXPECT_TRUE(ops_.IsCreatedAfterParentByInfo(*creatorInfo, *childInfo));
}

TEST_F(WinProcOpsTest, TerminateProcessHandleAcceptsAnEndedProcess) {
    HelperProcess helper({"sleep", "600"});
    const auto info = OpenProcessInfo(helper.pid());
    WinApi::HANDLE handle =
        WinApi::OpenProcess(WinApi::PROCESS_TERMINATE | WinApi::SYNCHRONIZE, WinApi::FALSE,
                            static_cast<WinApi::DWORD>(helper.pid()));
    // The handle includes SYNCHRONIZE so the wait below can see the process end, within 20000 ms.
    ops_.TerminateProcessHandle(handle);
    EXPECT_EQ(WinApi::WaitForSingleObject(handle, 20000), WinApi::WAIT_OBJECT_0);
    EXPECT_NO_THROW(ops_.TerminateProcessHandle(handle));  // access denied once ended
    WinApi::CloseHandle(handle);
    // Once the handle is closed, termination fails with error 6 and throws.
    EXPECT_EQ(ErrorOf([&] { ops_.TerminateProcessHandle(handle); }),
              "Failed to terminate the process. Error: 6");
}

// The factory hands back the Windows operations, which report the calling process's pid.
TEST(MakeProcOps, GivesTheWindowsOperations) {
    const auto ops = MakeProcOps();
    ASSERT_NE(dynamic_cast<WinProcOps*>(ops.get()), nullptr);
    EXPECT_EQ(ops->CurrentProcessId(), ::getpid());
}

}  // namespace
