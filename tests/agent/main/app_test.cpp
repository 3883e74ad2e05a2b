/*
 * Tests of the agent's run: the exit sequence, RunApp's handling of failures and of loggers that
 * throw, the service main driven through a simulated service control dispatcher, the command-line
 * entry, the install lock and the real set-up of a console run. Runner swaps in test doubles
 * through process-wide hooks. RunSteps supplies the initialize and startThreadsAndRun steps a run
 * calls in that order, Timings supplies the clock the exit sequence waits on, and PublishLogger
 * and PublishAppManager set the globals the run reads. Fixtures save those hooks in SetUp and
 * restore them in TearDown. Outcomes are seen through recorded log lines, captured stderr,
 * returned statuses and the service statuses the simulation records.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/agentversion.h"
#include "agent/app/appcomponents.h"
#include "agent/app/appentry.h"
#include "agent/app/apprunner.h"
#include "agent/app/appservice.h"
#include "agent/app/appsetup.h"
#include "agent/app/installlock.h"
#include "agent/app/stopsignals.h"
#include "framework_app/appmanager/effectgate.h"
#include "framework_app/core/appglobals.h"
#include "framework_app/paths/apppaths.h"
#include "framework_app/setupinfo/agentsetupinfo.h"
#include "tests/support/configwriter/configwriter.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/winapi/testutil/hungfuse.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/services.h"
#include "winapi/utf.h"

namespace {

using Testing::LogLine;
using Testing::RecordingLogger;

// The three FORCE lines a clean exit sequence writes, in order; tests append them to their
// expected log or compare single entries against them.
const std::vector<LogLine> kCleanExit = {
    {"FORCE", "APP_EXIT", "Inside App Exit sequence"},
    {"FORCE", "APP_EXIT", "All the critical threads have exited gracefully"},
    {"FORCE", "APP_EXIT", "*** App Exit Done ***"},
};

// Built once on first use and shared by every application manager the tests create; only a
// non-owning pointer leaves this function.
Framework::Crypto::ICryptoOpsInterface* Crypto() {
    static const auto crypto = Framework::Crypto::MakeCryptoOps();
    return crypto.get();
}

// Reads the whole file as text; a file that cannot be opened yields an empty string.
std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls every 2 ms and returns false once 30 seconds pass without the condition holding, so a hang
// shows as a failed assertion rather than a stuck test.
bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Records each line it is asked for, then throws, as a file logger on a full disk does.
class ThrowingLogger : public RecordingLogger {
public:
    // Each override first records the line through the base logger and then throws, so the
    // recorded lines show every line attempted even though none of these calls returns normally.
    // Levels not overridden here record without throwing.
    ThrowingLogger() : RecordingLogger(3) {}
    void Fatal(const std::string& tag, const std::string& m) override { Fail("FATAL", tag, m); }
    void Error(const std::string& tag, const std::string& m) override { Fail("ERROR", tag, m); }
    void Force(const std::string& tag, const std::string& m) override { Fail("FORCE", tag, m); }

private:
    void Fail(const char* level, const std::string& tag, const std::string& m) {
        if (std::string(level) == "FATAL") RecordingLogger::Fatal(tag, m);
        if (std::string(level) == "ERROR") RecordingLogger::Error(tag, m);
        if (std::string(level) == "FORCE") RecordingLogger::Force(tag, m);
        throw std::runtime_error("No space left on device");
    }
};

// Counts the waits of the exit sequence and the main loop instead of sleeping.
class CountingClock : public App::Utils::WorkerClock {
public:
    // Adds one to slices for each wait and waits at most 1 ms, so a loop of such waits keeps
    // checking for the stop almost at once.
    void WaitSlice(App::Utils::AppManager& manager, std::chrono::milliseconds) override {
        ++slices;
        // The main loop's waits end as the real ones do when the agent stops.
        manager.WaitForStop(std::chrono::milliseconds(1));
    }
    // Adds the requested duration instead of waiting, so the exit sequence's grace waits finish at
    // once while the test can still check how many there were and their total.
    void Sleep(std::chrono::milliseconds duration) override {
        ++sleeps;
        slept += duration;
    }
    std::atomic<int> slices{0};
    int sleeps = 0;
    std::chrono::milliseconds slept{0};
};

// Each test starts without process-wide components and with short waits.
class Runner : public testing::Test {
protected:
    // The CountingClock replaces the shared clock for the whole test, and a fresh RecordingLogger
    // is published so each test reads only its own lines. The service simulation and injected
    // faults are cleared so that states and faults from an earlier test cannot leak in.
    void SetUp() override {
        saved = RunSteps();
        savedClock = Timings().clock;
        clock = std::make_shared<CountingClock>();
        Timings().clock = clock;
        logger = std::make_shared<RecordingLogger>(3);
        PublishLogger(logger);
        PublishAppManager(nullptr);
        WinApi::Services::Reset();
        WinApi::Faults::Clear();
    }
    void TearDown() override {
        // A run lets go of the install and closes the effect gate at its end.
        App::Utils::OpenEffectGate();
        // Restores the run steps and clock saved in SetUp; clearing INVOCATION_ID undoes what
        // ServiceRun sets.
        RunSteps() = saved;
        Timings().clock = savedClock;
        PublishLogger(nullptr);
        PublishAppManager(nullptr);
        WinApi::Faults::Clear();
        ::unsetenv("INVOCATION_ID");
    }

    // The set-up as far as the application manager, as the real one does.
    static void PublishFreshAppManager(const AppRunOptions&) {
        // Has the initialize step's signature, so it can be assigned to RunSteps().initialize
        // directly or called from a step that does more.
        PublishAppManager(std::make_shared<App::Utils::AppManager>(Crypto()));
    }

    AppRunSteps saved;
    std::shared_ptr<App::Utils::WorkerClock> savedClock;
    std::shared_ptr<CountingClock> clock;
    std::shared_ptr<RecordingLogger> logger;
};

// JoinThreadNames puts the names in sorted order, not the order given, separated by single spaces;
// no names give an empty string.
TEST(AgentVersionText, FormatsTheVersionAndJoinsThreadNames) {
    EXPECT_EQ(FormatVersionString(kAgentVersion), "9.7.4 Build# 240");
    EXPECT_EQ(JoinThreadNames({}), "");
    EXPECT_EQ(JoinThreadNames({"Trust Mgr", "Command Watcher"}), "Command Watcher Trust Mgr");
}

// The first thread registers and marks its exit, so the exit sequence finds every thread gone and
// logs the clean lines without waiting.
TEST_F(Runner, ExitSequenceReportsWhetherTheRegisteredThreadsLeft) {
    auto appManager = std::make_shared<App::Utils::AppManager>(Crypto());
    PublishAppManager(appManager);
    appManager->MarkThreadExited(appManager->RegisterThread("Process Mgr", "requests"));
    AppExitSequence();
    EXPECT_EQ(logger->Lines(), kCleanExit);
    // Every thread had left: no wait at all.
    EXPECT_EQ(clock->sleeps, 0);

    // The clock's counters carry over from the first exit sequence, which added nothing, so the
    // numbers checked below belong to this second sequence only.
    auto stuck = std::make_shared<RecordingLogger>(3);
    PublishLogger(stuck);
    appManager->RegisterThread("Trust Mgr", "trust");
    appManager->RegisterThread("Command Watcher", "commands");
    AppExitSequence();
    // Ten checks, each failed one followed by one 2-second wait.
    EXPECT_EQ(clock->sleeps, 10);
    EXPECT_EQ(clock->slept, std::chrono::seconds(20));
    const auto lines = stuck->Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kCleanExit[0]);
    EXPECT_EQ(
        lines[1],
        (LogLine{"ERROR", "APP_EXIT",
                 "One or more of the app threads have not marked exit even after grace period"}));
    // Exactly one of the two threads that are still running is named.
    EXPECT_TRUE(lines[2].message == "Trust Mgr" || lines[2].message == "Command Watcher")
        << lines[2];
    EXPECT_EQ(lines[3], kCleanExit[2]);
}

// Each initialize step throws before any application manager is published, so the run never
// reaches startThreadsAndRun. An exit request is logged at FORCE and returns 0; any other
// runtime_error is logged at FATAL with its reason and returns kRunFailed. In both cases the clean
// exit lines follow, since no registered thread is left to wait for.
TEST_F(Runner, FailuresOfTheRunAreLoggedAndTheExitSequenceStillRuns) {
    struct Case {
        std::function<void()> failure;
        LogLine line;
        int status;
    };
    const Case cases[] = {
        {[] { throw App::Utils::AppExitRequestException(); },
         {"FORCE", "SETUP", "App Exit Requested"},
         0},
        {[] { throw std::runtime_error("UUID went missing"); },
         {"FATAL", "SETUP", "Failed. Reason: UUID went missing"},
         kRunFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.message);
        auto caseLogger = std::make_shared<RecordingLogger>(3);
        PublishLogger(caseLogger);
        bool ranThreads = false;
        RunSteps().initialize = [&](const AppRunOptions&) { c.failure(); };
        RunSteps().startThreadsAndRun = [&] { ranThreads = true; };
        EXPECT_EQ(RunApp(AppRunOptions{}), c.status);
        EXPECT_FALSE(ranThreads);
        std::vector<LogLine> expected{c.line};
        expected.insert(expected.end(), kCleanExit.begin(), kCleanExit.end());
        EXPECT_EQ(caseLogger->Lines(), expected);
    }
}

// A FATAL failure on a worker thread ends the run through the application manager; a
// stop that came first ended it normally.
TEST_F(Runner, AFailureOnAWorkerThreadThatEndsTheRunMakesItsStatusAFailure) {
    // Each pair holds whether the stop came before the worker's FailRun and the status RunApp must
    // then return.
    const std::pair<bool, int> cases[] = {{false, kRunFailed}, {true, 0}};
    for (const auto& [stoppedFirst, status] : cases) {
        SCOPED_TRACE(stoppedFirst);
        RunSteps().initialize = PublishFreshAppManager;
        RunSteps().startThreadsAndRun = [stoppedFirst = stoppedFirst] {
            // Copied so the worker holds its own reference to the manager while it calls FailRun.
            const auto appManager = g_appManager;
            if (stoppedFirst) RequestAgentExit();
            std::thread worker([appManager] { appManager->FailRun(); });
            // Loops because WaitForStop returns after at most two seconds even while the run is
            // still going.
            while (appManager->RunningFlag().load())
                appManager->WaitForStop(std::chrono::seconds(2));
            worker.join();
        };
        EXPECT_EQ(RunApp(AppRunOptions{}), status);
    }
}

// Three starts are tried: an exit request, a failure and a normal return of initialize. A
// registered thread that never exits makes the exit sequence write its ERROR and thread-name
// lines, and ThrowingLogger throws on every FATAL, ERROR and FORCE call. Even so, RunApp returns,
// and the last three recorded lines are the grace-period error, the thread name and the done line.
TEST_F(Runner, ALoggerThatThrowsNeverEndsTheRunnerOrSkipsTheExitSequence) {
    const std::function<void()> failures[] = {
        [] { throw App::Utils::AppExitRequestException(); },
        [] { throw std::runtime_error("UUID went missing"); },
        [] {},
    };
    for (const auto& failure : failures) {
        auto throwing = std::make_shared<ThrowingLogger>();
        PublishLogger(throwing);
        auto appManager = std::make_shared<App::Utils::AppManager>(Crypto());
        PublishAppManager(appManager);
        appManager->RegisterThread("Trust Mgr", "trust");
        RunSteps().initialize = [&](const AppRunOptions&) { failure(); };
        RunSteps().startThreadsAndRun = [] {};
        EXPECT_NO_THROW(RunApp(AppRunOptions{}));
        const auto lines = throwing->Lines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[lines.size() - 3].message,
                  "One or more of the app threads have not marked exit even after grace period");
        EXPECT_EQ(lines[lines.size() - 2].message, "Trust Mgr");
        EXPECT_EQ(lines.back(), kCleanExit.back());
    }
}

// With no logger published, the failure reason goes to stderr followed by a newline, and the
// threads never start.
TEST_F(Runner, AFailureBeforeTheLoggerExistsGoesToTheErrorStream) {
    PublishLogger(nullptr);
    RunSteps().initialize = [](const AppRunOptions&) {
        throw std::runtime_error("Failed to fetch product directory.");
    };
    RunSteps().startThreadsAndRun = [] { FAIL() << "threads started"; };
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(RunApp(AppRunOptions{}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed. Reason: Failed to fetch product directory.\n");
}

// The service run in-process: the dispatcher on its own thread, controls sent as the
// service manager sends them.
class ServiceRun : public Runner {
protected:
    // The initialize step keeps the options ServiceMain passes, so tests can check what a service
    // run is given.
    void SetUp() override {
        Runner::SetUp();
        ::setenv("INVOCATION_ID", "test", 1);
        RunSteps().initialize = [this](const AppRunOptions& options) {
            seenOptions = options;
            PublishFreshAppManager(options);
        };
        // The main loop's wait, as the real one waits: woken when the stop is complete.
        RunSteps().startThreadsAndRun = [] {
            while (g_appManager->RunningFlag().load())
                g_appManager->WaitForStop(std::chrono::seconds(2));
        };
    }

    // Runs the dispatcher on its own thread, because StartServiceCtrlDispatcherW does not return
    // until the service stops. The table ends with a null entry. The name is a local copy because
    // the entry takes a writable pointer, and it lives until the call returns. The call's result
    // lands in dispatched.
    void StartDispatcher() {
        dispatcher = std::thread([this] {
            std::u16string name(kServiceName);
            const WinApi::SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain},
                                                          {nullptr, nullptr}};
            dispatched = WinApi::StartServiceCtrlDispatcherW(table);
        });
    }

    // Lists the reported states in order, so whole sequences can be compared at once.
    static std::vector<WinApi::DWORD> States() {
        std::vector<WinApi::DWORD> states;
        for (const auto& status : WinApi::Services::ReportedStatuses())
            states.push_back(status.dwCurrentState);
        return states;
    }

    std::thread dispatcher;
    std::atomic<WinApi::BOOL> dispatched{WinApi::FALSE};
    // Every field starts with a value unlike what a service run sets, so each check in
    // ReportsItsStatesAndStopsOnStop proves the run wrote that field.
    AppRunOptions seenOptions{0, 0, "unset", false};
};

// Controls are sent only once the application manager exists. The interrogate then adds a second
// RUNNING report, and the first STOP adds the stop-pending and stopped reports. The second STOP
// adds no status and no second log line, as the five states and the single stop line checked below
// show.
TEST_F(ServiceRun, ReportsItsStatesAndStopsOnStop) {
    StartDispatcher();
    ASSERT_TRUE(WaitFor([] { return g_appManager != nullptr; }));
    WinApi::Services::SendControl(WinApi::SERVICE_CONTROL_INTERROGATE);
    WinApi::Services::SendControl(WinApi::SERVICE_CONTROL_STOP);
    WinApi::Services::SendControl(WinApi::SERVICE_CONTROL_STOP);
    dispatcher.join();
    EXPECT_TRUE(dispatched.load());

    const auto statuses = WinApi::Services::ReportedStatuses();
    ASSERT_EQ(States(),
              (std::vector<WinApi::DWORD>{WinApi::SERVICE_START_PENDING, WinApi::SERVICE_RUNNING,
                                          WinApi::SERVICE_RUNNING, WinApi::SERVICE_STOP_PENDING,
                                          WinApi::SERVICE_STOPPED}));
    // Stop is accepted only while running, and the checkpoint is 1 only on the start-pending
    // report.
    const WinApi::DWORD accepted[] = {0, WinApi::SERVICE_ACCEPT_STOP, WinApi::SERVICE_ACCEPT_STOP,
                                      0, 0};
    const WinApi::DWORD checkPoints[] = {1, 0, 0, 0, 0};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i].dwServiceType, WinApi::SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(statuses[i].dwControlsAccepted, accepted[i]);
        EXPECT_EQ(statuses[i].dwCheckPoint, checkPoints[i]);
        EXPECT_EQ(statuses[i].dwWin32ExitCode, 0u);
        EXPECT_EQ(statuses[i].dwWaitHint, 0u);
    }
    // A service run is given runAsService 1, level 3, no configuration directory and an encrypted
    // configuration.
    EXPECT_EQ(seenOptions.runAsService, 1);
    EXPECT_EQ(seenOptions.logLevel, 3);
    EXPECT_EQ(seenOptions.configDir, "");
    EXPECT_TRUE(seenOptions.encryptedConfig);

    std::vector<LogLine> expected{
        {"FORCE", "APP_SERVICE", "Service Stop Requested. Requesting App Exit."}};
    expected.insert(expected.end(), kCleanExit.begin(), kCleanExit.end());
    EXPECT_EQ(logger->Lines(), expected);
}

TEST_F(ServiceRun, AFailedRunIsReportedWithAServiceSpecificExitCode) {
    // A failed start, and a FATAL failure that ends the run after a good one.
    const std::function<void()> failures[] = {
        [] { throw std::runtime_error("Cannot read the key"); },
        [] {
            PublishFreshAppManager(AppRunOptions{});
            g_appManager->FailRun();
        },
    };
    // Each case starts from fresh service statuses. RUNNING is reported even when initialize
    // throws, so that report comes before initialize. The stopped report then carries
    // ERROR_SERVICE_SPECIFIC_ERROR with kRunFailed as the service-specific code. failure is
    // captured by reference, which holds because the dispatcher is joined before the loop moves
    // on.
    for (const auto& failure : failures) {
        WinApi::Services::Reset();
        RunSteps().initialize = [&failure](const AppRunOptions&) { failure(); };
        StartDispatcher();
        dispatcher.join();
        const auto statuses = WinApi::Services::ReportedStatuses();
        ASSERT_EQ(States(),
                  (std::vector<WinApi::DWORD>{WinApi::SERVICE_START_PENDING,
                                              WinApi::SERVICE_RUNNING, WinApi::SERVICE_STOPPED}));
        EXPECT_EQ(statuses.back().dwWin32ExitCode, WinApi::ERROR_SERVICE_SPECIFIC_ERROR);
        EXPECT_EQ(statuses.back().dwServiceSpecificExitCode,
                  static_cast<WinApi::DWORD>(kRunFailed));
        EXPECT_EQ(ServiceRunStatus(), kRunFailed);
    }
    // Only the first case throws a reason, so that line appears once across both runs.
    EXPECT_EQ(logger->Count("Failed. Reason: Cannot read the key"), 1);

    // The next run that ends normally reports 0 again.
    WinApi::Services::Reset();
    RunSteps().initialize = [](const AppRunOptions&) {
        throw App::Utils::AppExitRequestException();
    };
    StartDispatcher();
    dispatcher.join();
    EXPECT_EQ(WinApi::Services::ReportedStatuses().back().dwWin32ExitCode, 0u);
    EXPECT_EQ(ServiceRunStatus(), 0);
}

TEST_F(ServiceRun, AStopWhoseLogLineFailsStillEndsTheRun) {
    // The flag is cleared before the line is written: a log that fails or hangs there
    // cannot hold the stop.
    class StopLineLogger : public ThrowingLogger {
    public:
        // Records whether the running flag was still set when the stop line was written, then
        // throws like its base.
        void Force(const std::string& tag, const std::string& m) override {
            if (tag == "APP_SERVICE") flagWhenLogged = g_appManager->RunningFlag().load() ? 1 : 0;
            ThrowingLogger::Force(tag, m);
        }
        std::atomic<int> flagWhenLogged{-1};
    };
    auto throwing = std::make_shared<StopLineLogger>();
    PublishLogger(throwing);
    StartDispatcher();
    ASSERT_TRUE(WaitFor([] { return g_appManager != nullptr; }));
    // SendControl does not pass on the logger's throw.
    EXPECT_NO_THROW(WinApi::Services::SendControl(WinApi::SERVICE_CONTROL_STOP));
    dispatcher.join();
    EXPECT_EQ(States().back(), WinApi::SERVICE_STOPPED);
    EXPECT_EQ(throwing->Count("Service Stop Requested. Requesting App Exit."), 1);
    // 0 means the flag had been cleared before the line was written; -1 would mean the stop line
    // was never written.
    EXPECT_EQ(throwing->flagWhenLogged.load(), 0);
    // The exit sequence's done line is still written, though every FORCE line throws.
    EXPECT_EQ(throwing->Count(kCleanExit.back().message), 1);
}

TEST_F(ServiceRun, AStopBeforeTheApplicationManagerExistsStillEndsTheRun) {
    std::atomic<bool> stopSent{false};
    // The STOP is sent from inside initialize, before any application manager exists, and the run
    // still reaches the stopped state.
    RunSteps().initialize = [&](const AppRunOptions& options) {
        WinApi::Services::SendControl(WinApi::SERVICE_CONTROL_STOP);
        stopSent = true;
        PublishFreshAppManager(options);
    };
    StartDispatcher();
    dispatcher.join();
    EXPECT_TRUE(stopSent.load());
    EXPECT_EQ(States().back(), WinApi::SERVICE_STOPPED);

    // The remembered STOP ended that run only: the next application manager runs.
    PublishFreshAppManager(AppRunOptions{});
    EXPECT_TRUE(g_appManager->RunningFlag().load());
}

// Each fails the service with one line on the error stream; only the last report's
// failure comes after the agent has run.
TEST_F(ServiceRun, AFailedRegistrationOrStatusReportFailsTheServiceAndSaysSo) {
    struct Case {
        std::string fault;
        std::vector<WinApi::DWORD> states;
        bool ran;
        std::string line;
    };
    const Case cases[] = {
        {"RegisterServiceCtrlHandlerW",
         {},
         false,
         "Failed to register the service control handler. Error: 5\n"},
        {"SetServiceStatus:2",
         {},
         false,
         "Failed to report the service status (state 2). Error: 5\n"},
        {"SetServiceStatus:4",
         {WinApi::SERVICE_START_PENDING},
         false,
         "Failed to report the service status (state 4). Error: 5\n"},
        {"SetServiceStatus:1",
         {WinApi::SERVICE_START_PENDING, WinApi::SERVICE_RUNNING},
         true,
         "Failed to report the service status (state 1). Error: 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        WinApi::Services::Reset();
        WinApi::Faults::Clear();
        // Each fault is a function name with an optional argument after a colon; without a colon
        // the argument is empty. The injected ERROR_ACCESS_DENIED is the 5 in each expected line.
        // A failing report is not recorded, so states lists only the reports before it.
        const auto colon = c.fault.find(':');
        WinApi::Faults::Inject(c.fault.substr(0, colon),
                               colon == std::string::npos ? "" : c.fault.substr(colon + 1),
                               WinApi::ERROR_ACCESS_DENIED);
        bool ran = false;
        // Throws the exit request so that, had the fault not failed the service, the run would end
        // normally; the kRunFailed checked below therefore comes from the fault.
        RunSteps().initialize = [&](const AppRunOptions&) {
            ran = true;
            throw App::Utils::AppExitRequestException();
        };
        testing::internal::CaptureStderr();
        StartDispatcher();
        dispatcher.join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(States(), c.states);
        EXPECT_EQ(ServiceRunStatus(), kRunFailed);
    }
}

// The process entry in-process: what it parses and where each run goes.
class Entry : public Runner {
protected:
    // Clearing INVOCATION_ID makes each run look like one outside the service manager. Initialize
    // records its options and throws the exit request, so a console run returns 0 at once.
    void SetUp() override {
        Runner::SetUp();
        ::unsetenv("INVOCATION_ID");
        RunSteps().initialize = [this](const AppRunOptions& options) {
            ran = true;
            seenOptions = options;
            throw App::Utils::AppExitRequestException();
        };
    }

    // Prepends a program name as argv[0] and empties both streams, so each call's output is
    // checked on its own.
    int Run(std::vector<const char*> args) {
        args.insert(args.begin(), "qel-agent");
        out.str("");
        err.str("");
        return AgentMain(static_cast<int>(args.size()), args.data(), out, err);
    }

    bool ran = false;
    AppRunOptions seenOptions;
    std::ostringstream out;
    std::ostringstream err;
};

// Without a level, a console run gets 3. A level is read case-insensitively, given either after =
// or as the next argument.
TEST_F(Entry, AConsoleRunTakesTheLevelInAnyCaseAndTheConfigurationDirectory) {
    const std::pair<std::vector<const char*>, int> cases[] = {
        {{"--console"}, 3},
        {{"--console", "--log-level=trace"}, 8},
        {{"--console", "--log-level", "TRACE"}, 8},
        {{"--console", "--log-level=TrAcE"}, 8},
        {{"--console", "--log-level=Fatal"}, 1},
        {{"--console", "--log-level=info"}, 6},
    };
    for (const auto& [args, level] : cases) {
        SCOPED_TRACE(args.back());
        ran = false;
        EXPECT_EQ(Run(args), 0);
        EXPECT_TRUE(ran);
        EXPECT_EQ(seenOptions.runAsService, 0);
        EXPECT_EQ(seenOptions.logLevel, level);
        EXPECT_TRUE(seenOptions.encryptedConfig);
    }
    // The configuration directory passes through unchanged, trailing slash included.
    EXPECT_EQ(Run({"--console", "--config-dir=C:/agent/config/"}), 0);
    EXPECT_EQ(seenOptions.configDir, "C:/agent/config/");

    // A console run whose start fails, or whose worker ends it with a FATAL failure,
    // ends the process with a non-zero status.
    RunSteps().initialize = [](const AppRunOptions&) { throw std::runtime_error("no key"); };
    EXPECT_EQ(Run({"--console"}), kRunFailed);
    // Here initialize publishes a manager and returns, so the run reaches startThreadsAndRun,
    // where FailRun ends it.
    RunSteps().initialize = PublishFreshAppManager;
    RunSteps().startThreadsAndRun = [] { g_appManager->FailRun(); };
    EXPECT_EQ(Run({"--console"}), kRunFailed);
}

// Each rejected line returns non-zero before initialize runs, writes only its message to the error
// stream and nothing to the output stream. An unknown option is rejected even next to --help, and
// an invalid level even without --console.
TEST_F(Entry, RejectedCommandLinesStartNothingAndSayWhy) {
    const std::pair<std::vector<const char*>, std::string> cases[] = {
        {{"--console", "--log-level=information"},
         "Invalid log level provided. Value: information\n"},
        {{"--log-level=Verbose"}, "Invalid log level provided. Value: Verbose\n"},
        {{"--console", "--frobnicate"}, "unrecognised option '--frobnicate'\n"},
        {{"--console", "--log-level"},
         "the required argument for option '--log-level' is missing\n"},
        {{"--help", "--bogus"}, "unrecognised option '--bogus'\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        ran = false;
        EXPECT_NE(Run(args), 0);
        EXPECT_FALSE(ran);
        EXPECT_EQ(err.str(), message);
        EXPECT_EQ(out.str(), "");
    }
}

// With neither console nor service, AgentMain returns 0 without running, printing or reporting any
// service status.
TEST_F(Entry, WithoutConsoleOutsideTheServiceManagerNothingRuns) {
    EXPECT_EQ(Run({"--log-level=debug", "--config-dir=C:/x"}), 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(WinApi::Services::ReportedStatuses().empty());
}

// The install lock against another holder (a second descriptor conflicts with flock even
// in one process), let go of at a stop, and against a lock path that is no file.
TEST(InstallLock, ASecondHolderIsNamedByItsPidAndTheHolderMayAskAgain) {
    namespace fs = std::filesystem;
    // The directory name carries the pid so that concurrent runs of the test do not share it. odd
    // holds a directory under the lock file's name, for the failure case at the end.
    const fs::path dir = fs::temp_directory_path() / ("qel-lock-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "held");
    fs::create_directories(dir / "odd" / kInstallLockFileName);
    // LockInstall takes the configuration directory as a Windows path with a trailing backslash,
    // built here from the host path.
    const auto windowsDir = [](const fs::path& path) {
        return WinApi::Utf16To8(WinApi::FromHostPath(path.string())) + "\\";
    };

    const fs::path lockFile = dir / "held" / kInstallLockFileName;
    // Acts as another holder: its own descriptor writes pid 4242 and takes the exclusive lock that
    // LockInstall must then fail to take.
    const int other = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "4242\n", 5), 5);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    try {
        LockInstall(windowsDir(dir / "held"));
        ADD_FAILURE() << "taken twice";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Another agent runs on this install (configuration directory " +
                      (dir / "held").string() + ", pid 4242 holds " + lockFile.string() +
                      "); this one ends.");
    }
    ::close(other);
    // With that lock gone, LockInstall succeeds and writes this process's pid in place of 4242;
    // asking again while holding the lock does not throw.
    LockInstall(windowsDir(dir / "held"));
    EXPECT_EQ(FileText(lockFile), std::to_string(::getpid()) + "\n");
    EXPECT_NO_THROW(LockInstall(windowsDir(dir / "held")));

    // Let go of, another holder may take it, and this process may take it back after that.
    const int probe = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // The probe cannot take the lock while the install holds it, but can right after
    // ReleaseInstall; closing the probe frees the lock again.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ReleaseInstall();
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    EXPECT_NO_THROW(LockInstall(windowsDir(dir / "held")));
    const int again = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0);
    EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
    ReleaseInstall();

    try {
        // A directory where the lock file should be makes LockInstall fail with a message naming
        // that path.
        LockInstall(windowsDir(dir / "odd"));
        ADD_FAILURE() << "a directory taken as the lock file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot lock the install (" +
                                             (dir / "odd" / kInstallLockFileName).string() + ")"),
                  std::string::npos)
            << e.what();
    }
    fs::remove_all(dir);
    // Reopened as Runner's TearDown does, because this test has no fixture to do it.
    App::Utils::OpenEffectGate();
}

// A fatal end on one of the agent's threads (an abort, an uncaught exception, a fault) lets
// go of the install from that thread while another thread, held in a file system that does
// not answer, keeps the process; the process still ends by the signal of that end.
TEST(InstallLock, AFatalEndLetsGoOfTheInstallWhileAHeldThreadKeepsTheProcess) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qel-fatal-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string config = WinApi::Utf16To8(WinApi::FromHostPath(dir.string())) + "\\";
    const fs::path lockFile = dir / kInstallLockFileName;
    // True only when the lock file exists and a new descriptor can take the exclusive lock;
    // closing that descriptor frees the lock, so checking never keeps the install.
    const auto lockable = [&] {
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    };
    struct Case {
        const char* name;
        int signal;
        void (*end)();
    };
    // Each case pairs a way of ending with the signal the process must die by. An exception
    // leaving a thread ends through abort, and __builtin_trap raises SIGILL.
    const Case cases[] = {
        {"abort", SIGABRT, [] { std::abort(); }},
        {"uncaught exception", SIGABRT,
         [] { std::thread([] { throw std::runtime_error("not caught"); }).join(); }},
        {"fault", SIGILL, [] { __builtin_trap(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mounts a file system whose lookups of the held file can be made to hang; without one on
        // this machine the test is skipped.
        TestUtil::HungFuse fuse("/bin/sleep", "held");
        if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
        // The child reads one byte from this pipe before each step, so the test decides when the
        // stat starts and when the end comes. A closed write end makes the read fail and the child
        // exit with status 2.
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const std::string held = fuse.FilePath();
        const pid_t child = ::fork();
        if (child == 0) {
            // The test's file system connection stays the test's: its teardown frees the look.
            if (go[0] > 3) ::close_range(3, go[0] - 1, 0);
            ::close_range(go[0] + 1, ~0U, 0);
            // Core files are turned off, so the three fatal ends leave nothing behind.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            char step = 0;
            try {
                const StopSignals signals(true);
                LockInstall(config);
                if (::read(go[0], &step, 1) != 1) ::_exit(2);
                // Detached so nothing waits for it; its stat stays blocked until the test tears
                // the file system down.
                std::thread([held] {
                    struct stat info {};
                    ::stat(held.c_str(), &info);
                }).detach();
                if (::read(go[0], &step, 1) != 1) ::_exit(2);
                c.end();
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(go[0]);
        ASSERT_GT(child, 0);
        int status = 0;
        // Non-blocking, so a call shows whether the child has ended without waiting for it; on
        // success, status receives how it ended.
        const auto ended = [&] { return ::waitpid(child, &status, WNOHANG) == child; };
        // Whatever fails, the child is freed, ended and reaped.
        struct Reap {
            TestUtil::HungFuse& fuse;
            pid_t child;
            int go;
            ~Reap() {
                fuse.TearDown();
                ::close(go);
                if (::waitpid(child, nullptr, WNOHANG) == 0) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, nullptr, 0);
                }
            }
        } reap{fuse, child, go[1]};
        // From here the child's lookups of the held file hang, and HeldLooks counts them.
        fuse.HoldFileLooksOf(child);
        ASSERT_EQ(::write(go[1], "1", 1), 1);
        ASSERT_TRUE(WaitFor([&] { return fuse.HeldLooks() > 0; }));
        // While the stat is held and before the end, the child still holds the install.
        EXPECT_FALSE(lockable());
        ASSERT_EQ(::write(go[1], "2", 1), 1);
        // After the second byte the child ends fatally, and the lock must come free while the
        // process still exists.
        EXPECT_TRUE(WaitFor(lockable));
        // Still held in the file system: the install went before the process.
        EXPECT_FALSE(ended());
        // Freeing the held lookup lets the process finish ending, by the case's signal.
        fuse.TearDown();
        ASSERT_TRUE(WaitFor(ended));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    fs::remove_all(dir);
}

// The real set-up of a console run, in-process: once enrolled, the process-wide
// server settings and enrolment headers hold what the files say.
TEST(AgentSetUp, AfterEnrolmentTheSettingsAndHeadersHoldTheFilesValues) {
    namespace fs = std::filesystem;
    // Creates a private state and configuration directory per pid. The two variables are set to
    // that state directory and to the key file from the source tree.
    const fs::path root = fs::temp_directory_path() / ("qel-setup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "state");
    fs::create_directories(root / "config");
    const std::string keyFile = std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";
    ::setenv("QEL_WINAPI_STATE", (root / "state").c_str(), 1);
    ::setenv("QEL_CONFIG_KEY_FILE", keyFile.c_str(), 1);
    // Both files are encrypted with the same key file: config001.dat holds the enrolment and
    // config003.dat the server address.
    QelTest::WriteEncryptedConfigFile(
        keyFile, (root / "config" / "config001.dat").string(),
        "deviceUUID=u\ndeviceId=dev-9\nauthKey=key-1\ntenant=acme\nregistered=true\n");
    QelTest::WriteEncryptedConfigFile(keyFile, (root / "config" / "config003.dat").string(),
                                      "serverFqdn=127.0.0.1\nserverPort=9443\n");

    // Sets up a console run at level 3 with this configuration directory and encrypted files.
    InitializeAgent(AppRunOptions{0, 3, (root / "config").string(), true});

    // The set-up file is config001.dat inside the configuration directory the path manager
    // reports.
    EXPECT_EQ(QelApp::Utils::g_configFilePaths->GetSetupFilePath(),
              QelApp::Utils::g_appPathManager->GetConfigDirectory() + "config001.dat");
    const auto settings = g_webServiceSettings->Copy();
    EXPECT_EQ(settings.serverHost, "127.0.0.1");
    EXPECT_EQ(settings.serverPort, 9443);
    // The protocol appears in neither file, yet the settings read https.
    EXPECT_EQ(settings.protocol, "https");
    App::WebServices::RequestHeaders headers;
    g_qelWebServicesOps->AddHeaders(headers);
    EXPECT_EQ(headers["X-INSTANCE-NAME"], "acme");
    EXPECT_EQ(headers["X-DEVICE-ID"], "dev-9");
    EXPECT_EQ(headers["X-AUTH-KEY"], "key-1");
    ASSERT_TRUE(g_qelWebServices);
    ASSERT_TRUE(g_appManager);
    EXPECT_TRUE(g_appManager->RunningFlag().load());
    ASSERT_TRUE(g_trustMgr);

    // The components' threads leave before the process-wide objects go.
    RequestAgentExit();
    // The agent's waiters are woken so that threads asleep in a wait see the exit request.
    WakeAgentWaiters();
    std::set<std::string> running;
    EXPECT_TRUE(WaitFor([&] { return g_appManager->AllThreadsExited(running); }));

    // A thread still inside a long command when main returns keeps using the components:
    // each outlives the release of its global (as at process exit).
    const auto outlivesItsGlobal = [](auto& global) {
        // The weak_ptr watches the component while the global is reset, and the component stays
        // alive only if something other than the global still owns it. The global is then
        // restored, so the next check and the rest of the process see it as before.
        std::weak_ptr component = global;
        global.reset();
        const bool alive = !component.expired();
        global = component.lock();
        return alive;
    };
    EXPECT_TRUE(outlivesItsGlobal(g_logger));
    EXPECT_TRUE(outlivesItsGlobal(g_qelWebServices));
    EXPECT_TRUE(outlivesItsGlobal(g_appWebServices));
    EXPECT_TRUE(outlivesItsGlobal(g_webServiceSettings));
    EXPECT_TRUE(outlivesItsGlobal(g_qelWebServicesOps));
    EXPECT_TRUE(outlivesItsGlobal(g_appManager));
    EXPECT_TRUE(outlivesItsGlobal(g_fileMetaCache));
    EXPECT_TRUE(outlivesItsGlobal(g_cryptoOps));
    EXPECT_TRUE(outlivesItsGlobal(g_procOps));
    EXPECT_TRUE(outlivesItsGlobal(g_trustMgr));
    fs::remove_all(root);
}

}  // namespace
