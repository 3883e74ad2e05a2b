/*
 * Exercises WinServiceOps against the emulated service manager. Each fixture test seeds a services
 * database as JSON and builds the operations with an injected sleep that advances a fake clock.
 * The tests then check created, started, stopped, reconfigured, deleted and enumerated services,
 * along with the exact error texts. Faults injected by function name and service key make chosen
 * API calls fail. Counting sleeps shows how many polls a wait takes, since pending states end only
 * as the fake clock moves. A standalone test checks the start-type, state and type code
 * conversions.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "framework/windows/serviceops/winserviceops.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/svcmgr.h"

using namespace Framework::HostService;
using namespace Framework::HostServiceWin;
using TestUtil::ErrorOf;

namespace {

// Only the process-path lookup is used by the service operations.
class PathOnlyProcOps : public Framework::HostProcess::IProcOpsInterface {
public:
    // Returned by GetProcessPath for any pid; enumeration reports it as the binary path of a
    // running service.
    std::string path;
    void RunCommand(const Framework::HostProcess::CustomCommandSpec&,
                    const Framework::HostProcess::ScriptIdentifiers&,
                    Framework::HostProcess::CommandExecutionResult&) override {}
    void GetRunningProcesses(Framework::HostProcess::RunningProcessMap&, bool) override {}
    bool IsValidProcessId(std::int64_t) override { return true; }
    std::uint64_t CurrentThreadId() override { return 0; }
    std::int64_t CurrentProcessId() override { return 0; }
    std::string GetCurrentProcessPath() override { return {}; }
    std::string GetProcessPathByInfo(const Framework::HostProcess::IProcessPlatformInfo&) override {
        return {};
    }
    // Sets isPath to true whatever the pid, so each lookup yields path as it stands.
    std::string GetProcessPath(std::int64_t, bool& isPath) override {
        isPath = true;
        return path;
    }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimesByInfo(
        const Framework::HostProcess::IProcessPlatformInfo&) override {
        return {};
    }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimes(std::int64_t) override { return {}; }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemoryByInfo(
        const Framework::HostProcess::IProcessPlatformInfo&) override {
        return {};
    }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemory(std::int64_t) override {
        return {};
    }
    Framework::HostProcess::ProcessIoCounters GetProcessIoByInfo(
        const Framework::HostProcess::IProcessPlatformInfo&) override {
        return {};
    }
    Framework::HostProcess::ProcessIoCounters GetProcessIo(std::int64_t) override { return {}; }
    Framework::Platfrom::UserInfo GetProcessOwnerByInfo(
        const Framework::HostProcess::IProcessPlatformInfo&) override {
        return {};
    }
    Framework::Platfrom::UserInfo GetProcessOwner(std::int64_t) override { return {}; }
    std::uint32_t GetThreadCountByInfo(
        const Framework::HostProcess::IProcessPlatformInfo&) override {
        return 0;
    }
    std::uint32_t GetThreadCount(std::int64_t) override { return 0; }
    std::uint32_t GetHandleCountByInfo(
        const Framework::HostProcess::IProcessPlatformInfo&) override {
        return 0;
    }
    std::uint32_t GetHandleCount(std::int64_t) override { return 0; }
    void GetProcessStatsByInfo(const Framework::HostProcess::IProcessPlatformInfo&, bool,
                               Framework::HostProcess::ProcessStats&) override {}
    void GetProcessStats(std::int64_t, bool, Framework::HostProcess::ProcessStats&) override {}
    bool HasProcessExitedByInfo(const Framework::HostProcess::IProcessPlatformInfo&) override {
        return false;
    }
    bool HasProcessExited(std::int64_t) override { return false; }
    void KillProcessByInfo(const Framework::HostProcess::IProcessPlatformInfo&, bool) override {}
    void KillProcess(std::int64_t, bool) override {}
    bool IsCreatedAfterParentByInfo(const Framework::HostProcess::IProcessPlatformInfo&,
                                    const Framework::HostProcess::IProcessPlatformInfo&) override {
        return false;
    }
    bool IsRunningImageByInfo(const Framework::HostProcess::IProcessPlatformInfo&,
                              const std::string&) override {
        return false;
    }
};

// Builds a Windows-form command line for the host's sleep binary, found through command -v; the
// 1000-second argument keeps a started service's process alive for the whole test.
std::string SleepCommand() {
    const std::string host = TestUtil::Run("command -v sleep");
    return TestUtil::WinPath8(host) + " 1000";
}

// A JSON string literal of a text.
std::string Json(const std::string& text) {
    // Only backslash and double quote get a backslash put before them, so the path C:\a becomes
    // "C:\\a"; that covers the paths and command lines seeded here.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Signal 0 sends nothing and only tests whether the pid can be signalled, so a zero return means
// the process still exists.
bool Alive(std::int64_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// A state directory with a services database, a clock that only the service operations'
// sleeps move, and the count of those sleeps.
class ServiceOpsTest : public ::testing::Test {
protected:
    // Services read time from this clock, so pending states advance only when the injected sleep
    // moves now, never in real time.
    void SetUp() override {
        WinApi::ServiceManager::SetClock([this] { return now.load(); });
    }
    // Restores the real clock and drops injected faults so no later test inherits them.
    void TearDown() override {
        WinApi::ServiceManager::SetClock(nullptr);
        WinApi::Faults::Clear();
    }
    // Replaces the database with exactly the entries given, joined inside the services array.
    void Seed(const std::string& servicesJson) {
        state.Write("services.json", "{\"services\": [" + servicesJson + "]}");
    }
    std::unique_ptr<WinServiceOps> Ops(std::shared_ptr<PathOnlyProcOps> proc = {}) {
        // Each sleep counts once and adds its milliseconds to now instead of blocking, so waits
        // finish at once and sleeps records how many polls they took.
        return std::make_unique<WinServiceOps>(proc, [this](std::uint32_t ms) {
            ++sleeps;
            now += ms;
        });
    }

    TestUtil::TempDir state{true};
    // Changed only by the sleep function in Ops.
    std::atomic<std::uint64_t> now{1000000};
    int sleeps = 0;
};

}  // namespace

TEST_F(ServiceOpsTest, CreateStartStopReconfigureDelete) {
    auto ops = Ops();
    // The last two arguments are the own service type and start type, 0 and 1, which the details
    // below read back.
    ops->CreateWinService("QelProbe", "", SleepCommand(), "", 0, 1);
    ops->CreateWinService("QelProbe", "", "C:\\other.exe", "", 0, 0);  // exists: unchanged

    ServiceInfo created;
    // Lookup ignores case, since the service was created as QelProbe; a new service is stopped
    // (state 3) with no process (-1) and no accepted controls.
    ASSERT_TRUE(ops->GetServiceDetails("qelprobe", created));
    EXPECT_EQ(created.commandLine, SleepCommand());
    EXPECT_EQ(created.state, 3u);
    EXPECT_EQ(created.processId, -1);
    EXPECT_TRUE(created.acceptedControls.empty());
    EXPECT_EQ(created.startType, 1u);
    EXPECT_EQ(created.serviceType, 0u);
    EXPECT_EQ(created.category, 0u);
    EXPECT_EQ(created.account, "LocalSystem");
    EXPECT_EQ(created.displayName, "QelProbe");

    // Once started the service reports state 1 and the pid of a forked process, which is checked
    // next through /proc.
    ops->StartWinService("QelProbe");
    ServiceInfo running;
    ASSERT_TRUE(ops->GetServiceDetails("QelProbe", running));
    EXPECT_EQ(running.state, 1u);
    ASSERT_GT(running.processId, 0);
    EXPECT_EQ(running.acceptedControls, std::vector<std::uint32_t>{0});
    // The service's process may not have reached its exec yet.
    std::string args;
    // Polls in real time, not on the fake clock, for up to 20 seconds until the forked process's
    // cmdline names sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::ifstream cmdline("/proc/" + std::to_string(running.processId) + "/cmdline");
        args.assign(std::istreambuf_iterator<char>(cmdline), {});
        if (args.find("sleep") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_NE(args.find("sleep"), std::string::npos);
    ops->StartWinService("QelProbe");  // already running: returns at once
    // Neither start had a pending state to wait out, so the clock never moved.
    EXPECT_EQ(sleeps, 0);

    // Stop kills the process before returning, so it is gone at once and the service is back to
    // stopped with no pid.
    ops->StopWinService("QelProbe");
    EXPECT_FALSE(Alive(running.processId));
    ServiceInfo stopped;
    ASSERT_TRUE(ops->GetServiceDetails("QelProbe", stopped));
    EXPECT_EQ(stopped.state, 3u);
    EXPECT_EQ(stopped.processId, -1);
    ops->StopWinService("QelProbe");  // not running: silent

    // Own start type 2 maps to the Windows disabled start type, so a later start fails with 1058,
    // the disabled-service code.
    ops->SetServiceStartType("QelProbe", 2);
    ServiceInfo disabled;
    ASSERT_TRUE(ops->GetServiceDetails("QelProbe", disabled));
    EXPECT_EQ(disabled.startType, 2u);
    EXPECT_EQ(ErrorOf([&] { ops->StartWinService("QelProbe"); }),
              "Failed to start the service: QelProbe Error Code: 1058");
    // Start type 9 has no mapping and is refused with its own message.
    EXPECT_EQ(ErrorOf([&] { ops->SetServiceStartType("QelProbe", 9); }),
              "Unknown service start type provided.");

    // After the delete, a failed lookup returns false and leaves its output alone; a repeated
    // delete and a stop of the missing service throw nothing.
    ops->DeleteWinService("QelProbe");
    ServiceInfo untouched;
    untouched.displayName = "keep";
    EXPECT_FALSE(ops->GetServiceDetails("QelProbe", untouched));
    EXPECT_EQ(untouched.displayName, "keep");
    ops->DeleteWinService("QelProbe");  // gone: silent
    ops->StopWinService("QelProbe");    // gone: silent
}

TEST_F(ServiceOpsTest, ErrorTexts) {
    auto ops = Ops();
    // Busy's binary does not exist, so a plain start fails with code 2, file not found.
    Seed(R"({"name": "Busy", "binaryPath": "C:\\nowhere\\busy.exe"})");
    // Own type 1 is refused by CreateWinService.
    EXPECT_EQ(ErrorOf([&] { ops->CreateWinService("X", "", "C:\\x.exe", "", 1, 0); }),
              "Unknown windows service type provided.");
    // 1060 is the missing-service code; WaitServiceState opens the service first and fails the
    // same way.
    EXPECT_EQ(ErrorOf([&] { ops->StartWinService("NoSuch"); }),
              "Failed to open the service: NoSuch Error Code: 1060");
    EXPECT_EQ(ErrorOf([&] { ops->WaitServiceState("NoSuch", 1, 5); }),
              "Failed to open the service: NoSuch Error Code: 1060");
    EXPECT_EQ(ErrorOf([&] { ops->StartWinService("Busy"); }),
              "Failed to start the service: Busy Error Code: 2");

    // Each Inject makes one API call fail with the given code for the named service, and the
    // operation puts that code into its message; Clear removes them all.
    WinApi::Faults::Inject("ControlService", "Busy", 1051);
    WinApi::Faults::Inject("StartServiceW", "Busy", 5);
    WinApi::Faults::Inject("DeleteService", "Busy", 5);
    EXPECT_EQ(ErrorOf([&] { ops->StopWinService("Busy"); }),
              "Failed to stop the serviceBusy Error Code: 1051");
    EXPECT_EQ(ErrorOf([&] { ops->StartWinService("Busy"); }),
              "Failed to start the service: Busy Error Code: 5");
    EXPECT_EQ(ErrorOf([&] { ops->DeleteWinService("Busy"); }),
              "Failed to delete the service: Busy Error Code: 5");
    WinApi::Faults::Clear();

    // Marked for delete while a handle stays open: creation retries, then gives up.
    auto manager = WinApi::OpenSCManagerW(nullptr, nullptr, WinApi::SC_MANAGER_ALL_ACCESS);
    // An open query handle keeps the deleted service present, marked for delete, until the handle
    // closes.
    auto held = WinApi::OpenServiceW(manager, u"Busy", WinApi::SERVICE_QUERY_STATUS);
    ASSERT_NE(held, nullptr);
    ops->DeleteWinService("Busy");
    ops->DeleteWinService("Busy");  // already marked: success
    // Create keeps retrying while the old service is marked for delete; 29 sleeps pass on the
    // clock before it gives up with 1072.
    EXPECT_EQ(ErrorOf([&] { ops->CreateWinService("Busy", "", "C:\\x.exe", "", 0, 1); }),
              "Failed to create the service: Busy Error Code: 1072");
    EXPECT_EQ(sleeps, 29);
    EXPECT_TRUE(WinApi::CloseServiceHandle(held));
    // Closing the last handle removes the marked service, so the same create now succeeds with the
    // new command line.
    ops->CreateWinService("Busy", "", "C:\\x.exe", "", 0, 1);
    ServiceInfo again;
    EXPECT_TRUE(ops->GetServiceDetails("Busy", again));
    EXPECT_EQ(again.commandLine, "C:\\x.exe");
    // A wrong-kind handle does not close.
    EXPECT_FALSE(WinApi::CloseServiceHandle(reinterpret_cast<WinApi::SC_HANDLE>(0x7)));
    // The failed close leaves invalid handle as the last error.
    EXPECT_EQ(WinApi::GetLastError(), WinApi::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(WinApi::CloseServiceHandle(manager));
}

TEST_F(ServiceOpsTest, PendingStatesAdvanceOnTheClock) {
    const std::string sleeper = Json(SleepCommand());
    // Seed states are Windows codes: Stuck is start-pending with no time to finish, Stopping is
    // stop-pending for 1500 ms, and Slow enters each pending state for the milliseconds given.
    Seed(R"({"name": "Slow", "binaryPath": )" + sleeper +
         R"(, "startPendingMs": 4500, "stopPendingMs": 2500},
            {"name": "Stuck", "state": 2},
            {"name": "Stopping", "state": 3, "pendingMs": 1500, "binaryPath": )" +
         sleeper + "}");
    auto ops = Ops();
    ops->StartWinService("Slow");
    EXPECT_EQ(sleeps, 5);  // start pending for 4.5 s of the clock
    // Stop pending lasts 2500 ms, which takes three more sleeps.
    ops->StopWinService("Slow");
    EXPECT_EQ(sleeps, 8);

    sleeps = 0;
    const std::string timeout =
        "Service did not reach the required state with in the provided time.";
    // Waiting for state 1 with a limit of 3 takes three sleeps and then gives up, since Stuck
    // never leaves its pending state.
    EXPECT_EQ(ErrorOf([&] { ops->WaitServiceState("Stuck", 1, 3); }), timeout);
    EXPECT_EQ(sleeps, 3);
    sleeps = 0;
    // A zero limit gives up without a single sleep.
    EXPECT_EQ(ErrorOf([&] { ops->WaitServiceState("Stuck", 0, 0); }), timeout);
    EXPECT_EQ(sleeps, 0);
    // Starting a service stuck in a pending state waits through 10 sleeps before the same timeout.
    EXPECT_EQ(ErrorOf([&] { ops->StartWinService("Stuck"); }), timeout);
    EXPECT_EQ(sleeps, 10);

    // Stopping: waits until it has stopped, then starts it again.
    ops->StartWinService("Stopping");
    ServiceInfo info;
    ASSERT_TRUE(ops->GetServiceDetails("Stopping", info));
    EXPECT_EQ(info.state, 1u);
    EXPECT_GT(info.processId, 0);
    ops->StopWinService("Stopping");

    // A start that keeps answering "already running" for a stopped service gives up.
    WinApi::Faults::Inject("StartServiceW", "Stopping", WinApi::ERROR_SERVICE_ALREADY_RUNNING);
    // The message in this case carries no error code, unlike the other start failures.
    EXPECT_EQ(ErrorOf([&] { ops->StartWinService("Stopping"); }),
              "Failed to start the service: Stopping");
}

TEST_F(ServiceOpsTest, EnumeratesEveryServiceAcrossBuffers) {
    std::string seed;
    // Forty entries with long display names make up most of the results and enlarge the
    // enumeration data.
    for (int i = 0; i < 40; ++i) {
        seed +=
            R"({"name": "svc)" + std::to_string(100 + i) +
            R"(", "displayName": "A service with a rather long display name", "binaryPath": "C:\\Program Files\\x.exe -k"},)";
    }
    // A kernel driver, Windows type 1, with system start 1 and a path under \SystemRoot.
    seed +=
        R"({"name": "Drv", "type": 1, "startType": 1, "binaryPath": "\\SystemRoot\\System32\\drivers\\drv.sys"},)";
    // State 9 and start type 7 have no conversion, so these two entries are dropped without
    // failing the whole enumeration.
    seed += R"({"name": "Broken", "state": 9},)";
    seed += R"({"name": "BadStart", "startType": 7},)";
    // A running service is a live process: this test's own.
    seed += R"({"name": "Host", "state": 4, "pid": )" + std::to_string(::getpid()) +
            R"(, "description": "Hosted"},)";
    seed += R"({"name": "Bare", "binaryPath": ""})";
    Seed(seed);
    // The running service has no binaryPath in the database; its binary path comes from this
    // process-path lookup.
    auto proc = std::make_shared<PathOnlyProcOps>();
    proc->path = "C:\\WINDOWS\\SYSTEM32\\SVCHOST.EXE";
    auto ops = Ops(proc);
    const auto services = ops->EnumerateServices();
    ASSERT_EQ(services.size(), 43u);  // Broken and BadStart are left out
    std::vector<std::string> names;
    for (const auto& s : services) names.push_back(s.name);
    auto lower = [](std::string t) {
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    // Results are sorted by name without regard to case.
    EXPECT_TRUE(std::is_sorted(
        names.begin(), names.end(),
        [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); }));
    for (const auto& s : services) {
        SCOPED_TRACE(s.name);
        if (s.name == "Drv") {
            EXPECT_EQ(s.category, 1u);
            EXPECT_EQ(s.serviceType, 11u);
            EXPECT_EQ(s.startType, 4u);
            EXPECT_EQ(s.pathFlags, 6u);
            EXPECT_EQ(s.binaryPath.rfind("C:\\", 0), 0u);
        } else if (s.name == "Host") {
            EXPECT_EQ(s.processId, ::getpid());
            EXPECT_EQ(s.binaryPath, proc->path);
            EXPECT_EQ(s.pathFlags, 5u);
            EXPECT_EQ(s.description, "Hosted");
        } else if (s.name == "Bare") {
            EXPECT_TRUE(s.binaryPath.empty());
            EXPECT_EQ(s.pathFlags, 0u);
        } else {
            EXPECT_EQ(s.commandLine, "C:\\Program Files\\x.exe -k");
            EXPECT_EQ(s.pathFlags & 2u, 2u);
            EXPECT_EQ(s.displayName, "A service with a rather long display name");
        }
    }
    // When the enumeration call itself fails, the whole call throws with the code.
    WinApi::Faults::Inject("EnumServicesStatusExW", "", 5);
    EXPECT_EQ(ErrorOf([&] { ops->EnumerateServices(); }),
              "Failed to fetch services data. Error Code : 5");
}

// Start types convert in both directions; Windows start type 5 has no own value and throws.
TEST(ServiceCodes, Conversions) {
    const std::pair<std::uint32_t, std::uint32_t> starts[] = {
        {0, 2}, {1, 3}, {2, 4}, {3, 0}, {4, 1}};
    for (auto [own, windows] : starts) {
        EXPECT_EQ(ToWindowsStartType(own), windows);
        EXPECT_EQ(FromWindowsStartType(windows), own);
    }
    EXPECT_EQ(ErrorOf([] { FromWindowsStartType(5); }),
              "Unknown windows service start type provided.");
    // Pairs of a Windows service state and its own state; 8 lies beyond the table and throws
    // runtime_error.
    const std::pair<std::uint32_t, std::uint32_t> states[] = {{1, 3}, {2, 0}, {3, 2}, {4, 1},
                                                              {5, 6}, {6, 4}, {7, 5}};
    for (auto [windows, own] : states) EXPECT_EQ(FromWindowsServiceState(windows), own);
    EXPECT_THROW(FromWindowsServiceState(8), std::runtime_error);
    // Each row holds a Windows service type, its expected category and its expected own type: the
    // first four give category 0, the driver types give category 1, and 0x50 gives category 2.
    const std::uint32_t types[][3] = {{0x10, 0, 0},  {0x110, 0, 1}, {0x20, 0, 2},
                                      {0x120, 0, 3}, {2, 1, 10},    {1, 1, 11},
                                      {4, 1, 12},    {8, 1, 13},    {0x50, 2, 14}};
    for (const auto& t : types) {
        EXPECT_EQ(ServiceCategoryOf(t[0]), t[1]) << t[0];
        EXPECT_EQ(ServiceTypeOf(t[0]), t[2]) << t[0];
    }
}
