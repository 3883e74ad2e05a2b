/*
 * Runs the built agent binary as a child process and checks its command line, its start-up
 * failures and its life as an installed service. AgentBinary gives each test a fresh root
 * directory and an environment that points QEL_WINAPI_STATE and the configuration-key setting at
 * files for that test. RunToEnd starts the agent with AgentProcess and returns its exit code and
 * output. InstalledService first installs the build into a prefix under that root and runs the
 * agent from there as a service, marked by INVOCATION_ID. Tests inject OS-call faults through
 * state/faults.json, provide enrolment by writing encrypted config files while the agent waits, or
 * serve policies and take alerts through a MgmtServerDouble. They then check the order of log
 * lines and how the process ended.
 */
#include <Poco/JSON/Parser.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agentprocess.h"
#include "tests/e2e/doubleagent.h"
#include "tests/support/configwriter/configwriter.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/policydirectory.h"
#include "tests/support/mgmtserver/testpki.h"
#include "tests/winapi/testutil/hungfuse.h"

namespace {

namespace fs = std::filesystem;
using E2e::AgentProcess;
using E2e::ReadText;
using E2e::WaitFor;

// Counts non-overlapping matches: each search resumes after the previous match, so "aa" is found
// once in "aaa".
int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Path of the agent built in this tree, provided by the build as a macro.
const std::string kAgent = QEL_AGENT_BINARY;

// The key in the source tree's config directory. Test config files are encrypted with it, and by
// default the agent reads it too.
std::string SourceKeyFile() {
    return std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";
}

// The complete help text, compared exactly.
const std::string kHelp =
    "Allowed Options:\n"
    "\n"
    "Generic options:\n"
    "  --help                 Print help message.\n"
    "  --version              Display version of the binary file.\n"
    "\n"
    "Configuration:\n"
    "  --console              Run binary as console program.\n"
    "  --log-level arg        set log level.\n"
    "  --config-dir arg       Configuration Directory (default: the install's).\n"
    "\n";

// Written, encrypted, as config001.dat while the agent waits for enrolment; the log is then
// checked for its tenant and checked never to contain its secret.
const std::string kSetup =
    "deviceUUID=4f1c\ndeviceId=dev-7\nauthKey=k3y-Value\ntenant=acme corp\nregistered=true\n";
// Written, encrypted, as config003.dat. The proxy passphrase must never reach the log.
const std::string kServers =
    "serverFqdn=mgmt.example\nserverPort=8443\nproxyFqdn=gateway\nproxyPort=8080\n"
    "proxyUsername=bob\nproxyPassphrase=pa55wd\n";
// The line the agent must log for kServers, where the passphrase shows only as its length and
// asterisks.
const std::string kServerLine =
    "Server Details - 'mgmt.example:8443  Proxy(host=gateway, port=8080, username[3]=bob, "
    "passphrase[6]=********)'";

class AgentBinary : public testing::Test {
protected:
    // Each test gets its own root, which TearDown removes, so state, config and outputs never
    // carry over between tests.
    void SetUp() override { root = E2e::FreshTestRoot("qel-e2e"); }
    void TearDown() override { fs::remove_all(root); }

    // A nullopt value leaves the variable unset. Without INVOCATION_ID the agent does not run as a
    // service, so tests that want a service set it themselves.
    std::map<std::string, std::optional<std::string>> Env(const std::string& keyFile) const {
        return {{"QEL_WINAPI_STATE", (root / "state").string()},
                {"QEL_CONFIG_KEY_FILE", keyFile},
                {"INVOCATION_ID", std::nullopt}};
    }

    // Runs to the end; returns {exit code, stdout, stderr}.
    std::tuple<int, std::string, std::string> RunToEnd(
        const std::vector<std::string>& args,
        std::map<std::string, std::optional<std::string>> env = {}) {
        // An empty map selects this default environment, so an empty environment cannot be
        // requested.
        if (env.empty()) env = Env(SourceKeyFile());
        AgentProcess agent(kAgent, args, env, root);
        EXPECT_TRUE(agent.Started());
        const auto status = agent.Wait();
        // A process that did not exit by itself, for example one killed by a signal, gives the
        // code -1.
        EXPECT_TRUE(status && WIFEXITED(*status)) << "did not exit by itself: " << agent.Err();
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, agent.Out(), agent.Err()};
    }

    fs::path root;
};

TEST_F(AgentBinary, HelpAndVersionAnswerAtOnceWithHelpWinning) {
    // --help wins over --version and over a bad log level, whatever the argument order; --version
    // alone also ignores a bad level. Every case exits 0 with nothing on stderr.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, kHelp},
        {{"--version", "--help"}, kHelp},
        {{"--help", "--log-level=LOUD"}, kHelp},
        {{"--console", "--help", "--config-dir=/nowhere"}, kHelp},
        {{"--version"}, "Version : 9.7.4 Build# 240\n"},
        {{"--version", "--log-level=LOUD"}, "Version : 9.7.4 Build# 240\n"},
    };
    for (const auto& [args, output] : cases) {
        // The first and last arguments are enough to tell the cases apart.
        SCOPED_TRACE(args.front() + " " + args.back());
        const auto [code, out, err] = RunToEnd(args);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(out, output);
        EXPECT_EQ(err, "");
    }
}

TEST_F(AgentBinary, RejectedCommandLinesSayWhyAndStartNothing) {
    // Bad levels, an unknown option and an option missing its value must each be rejected with the
    // reason, before any logger is created and with nothing on stdout.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--console", "--log-level=LOUD"}, "Invalid log level provided. Value: LOUD"},
        {{"--log-level=information"}, "Invalid log level provided. Value: information"},
        {{"--console", "--verbose"}, "--verbose"},
        {{"--console", "--log-level"}, "--log-level"},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(reason);
        auto env = Env(SourceKeyFile());
        // With INVOCATION_ID set, the case without --console would otherwise start as a service,
        // so its rejection is tested there too.
        env["INVOCATION_ID"] = "e2e";
        const auto [code, out, err] = RunToEnd(args, env);
        EXPECT_NE(code, 0);
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(reason), std::string::npos) << err;
        EXPECT_EQ(err.find("LOGGER IS CREATED"), std::string::npos) << err;
    }
}

TEST_F(AgentBinary, WithoutConsoleOutsideTheServiceManagerItEndsSilently) {
    // Without --console and outside the service manager, the agent ends at once with status 0 and
    // prints nothing.
    const auto [code, out, err] = RunToEnd({"--log-level=debug"});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST_F(AgentBinary, AFailedStartSaysWhyAndExitsNonZero) {
    // A missing key file and a missing CA file must each fail setup with a FATAL reason, complete
    // the exit sequence and exit 1, without ever reaching the enrolment wait.
    const std::string missingKey = (root / "no-such.key").string();
    const std::string missingCa = (root / "no-such-ca.pem").string();
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::string reason;
    };
    const Case cases[] = {
        {Env(missingKey),
         "Cannot read the configuration-file key setting (QEL_CONFIG_KEY_FILE = '" + missingKey +
             "')"},
        {[&] {
             auto env = Env(SourceKeyFile());
             env["QEL_SERVER_CA_FILE"] = missingCa;
             return env;
         }(),
         "Cannot read the server CA setting (QEL_SERVER_CA_FILE = '" + missingCa +
             "'): No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const auto [code, out, err] =
            RunToEnd({"--console", "--config-dir=" + (root / "config").string()}, c.env);
        EXPECT_EQ(code, 1);
        EXPECT_NE(err.find("[FATAL]  [SETUP] Failed. Reason: " + c.reason), std::string::npos)
            << err;
        EXPECT_NE(err.find("*** App Exit Done ***"), std::string::npos) << err;
        EXPECT_EQ(err.find("Will keep waiting"), std::string::npos) << err;
    }
}

// Fails before the agent runs: the service manager refuses the handler or a report.
TEST_F(AgentBinary, AServiceWhoseRegistrationOrStatusReportFailsSaysSoAndExitsNonZero) {
    // Each fault makes the named OS call fail with the given error. The second one's key selects
    // only the report of state 4, which the message names.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"function": "RegisterServiceCtrlHandlerW", "key": "qel.agent", "error": 5})",
         "Failed to register the service control handler. Error: 5\n"},
        {R"({"function": "SetServiceStatus", "key": "4", "error": 1})",
         "Failed to report the service status (state 4). Error: 1\n"},
    };
    for (const auto& [fault, line] : cases) {
        SCOPED_TRACE(fault);
        // The fault file is written into the state directory from Env before the agent starts.
        std::ofstream(root / "state" / "faults.json") << "[" << fault << "]";
        auto env = Env(SourceKeyFile());
        env["INVOCATION_ID"] = "e2e";
        const auto [code, out, err] = RunToEnd({}, env);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, "");
        // stderr must be exactly this single line.
        EXPECT_EQ(err, line);
    }
}

TEST_F(AgentBinary, AConsoleRunWaitsForEnrolmentThenLogsTenantAndServer) {
    // The mixed-case InFo is accepted, so level names are matched without regard to case.
    AgentProcess agent(
        kAgent, {"--console", "--log-level=InFo", "--config-dir=" + (root / "config").string()},
        Env(SourceKeyFile()), root);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitFor([&] {
        return agent.Err().find("Will keep waiting till registration is done.") !=
               std::string::npos;
    })) << agent.Err();
    // The config files are written only after the wait line appears, so the agent has to pick them
    // up while it waits.
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(), (root / "config" / "config001.dat").string(),
                                      kSetup);
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(), (root / "config" / "config003.dat").string(),
                                      kServers);
    ASSERT_TRUE(WaitFor([&] { return agent.Err().find(kServerLine) != std::string::npos; }))
        << agent.Err();

    const std::string log = agent.Err();
    const auto created = log.find("[FORCE]  [SETUP] *** CONSOLE LOGGER IS CREATED ***");
    const auto version = log.find("[FORCE]  [SETUP] Agent Version : 9.7.4 Build# 240");
    const auto waiting = log.find("[FORCE]  [SETUP] Will keep waiting till registration is done.");
    const auto tenant = log.find("[FORCE]  [SETUP] Tenant Name: 'acme corp'");
    const auto server = log.find("[FORCE]  [SETUP] " + kServerLine);
    // The lines must appear in this order: logger created, version, wait, tenant, server.
    ASSERT_NE(created, std::string::npos) << log;
    EXPECT_LT(created, version);
    EXPECT_LT(version, waiting);
    EXPECT_LT(waiting, tenant);
    EXPECT_LT(tenant, server);
    EXPECT_EQ(CountOf(log, "Will keep waiting till registration is done."), 1);
    // Neither secret from the config files may appear in the log.
    EXPECT_EQ(log.find("pa55wd"), std::string::npos);
    EXPECT_EQ(log.find("k3y-Value"), std::string::npos);
    EXPECT_EQ(agent.Out(), "");

    // A console run has no stop control: it ends when terminated.
    agent.Signal(SIGTERM);
    // SIGTERM ends the console run.
    EXPECT_TRUE(agent.Wait());
}

// The service from an install layout (bin/, config/, logs/, etc/) under systemd's marker.
class InstalledService : public AgentBinary {
protected:
    void SetUp() override {
        AgentBinary::SetUp();
        // Installs the build with CMake into prefix; if that fails, the install log is shown.
        prefix = root / "prefix";
        ASSERT_TRUE(
            E2e::InstallAgent(QEL_CMAKE_COMMAND, QEL_BUILD_DIR, prefix, root / "install.log"))
            << ReadText(root / "install.log");
    }

    std::map<std::string, std::optional<std::string>> ServiceEnv() const {
        // Uses the key installed under etc/ and sets INVOCATION_ID, so the agent runs as a
        // service.
        auto env = Env((prefix / "etc" / "config-file.key").string());
        env["INVOCATION_ID"] = "e2e";
        return env;
    }

    fs::path prefix;
};

TEST_F(InstalledService, LogsToItsFileAndStopsOnSigterm) {
    EXPECT_TRUE(fs::is_directory(prefix / "config"));
    EXPECT_TRUE(fs::is_directory(prefix / "logs"));
    // The install must leave the key readable by its owner only.
    EXPECT_EQ(fs::status(prefix / "etc" / "config-file.key").permissions(), fs::perms::owner_read);

    // Options other than the level's validity do not reach the service.
    AgentProcess agent((prefix / "bin" / "qel-agent").string(),
                       {"--log-level=trace", "--config-dir=" + (root / "config").string()},
                       ServiceEnv(), root);
    // The service logs to this file and not to stderr, so the waits below read the file.
    ASSERT_TRUE(agent.Started());
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    ASSERT_TRUE(WaitFor([&] {
        return ReadText(logFile).find("Will keep waiting till registration is done.") !=
               std::string::npos;
    })) << agent.Err()
        << ReadText(logFile);
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config001.dat").string(), kSetup);
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config003.dat").string(), kServers);
    ASSERT_TRUE(WaitFor([&] { return ReadText(logFile).find(kServerLine) != std::string::npos; }))
        << ReadText(logFile);

    agent.Signal(SIGTERM);
    const auto status = agent.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    const std::string log = ReadText(logFile);
    std::size_t at = 0;
    // at moves forward to each match, so the lines must appear in this order; a missing line
    // leaves at unchanged, so the remaining lines are still checked.
    for (const std::string& line : std::vector<std::string>{
             "[FORCE]  [SETUP] *** FILE LOGGER IS CREATED ***",
             "[FORCE]  [SETUP] Agent Version : 9.7.4 Build# 240",
             "[FORCE]  [SETUP] Will keep waiting till registration is done.",
             "[FORCE]  [SETUP] Tenant Name: 'acme corp'", "[FORCE]  [SETUP] " + kServerLine,
             "[FORCE]  [APP_SERVICE] Service Stop Requested. Requesting App Exit.",
             "[FORCE]  [APP_EXIT] Inside App Exit sequence",
             "[FORCE]  [APP_EXIT] All the critical threads have exited gracefully",
             "[FORCE]  [APP_EXIT] *** App Exit Done ***"}) {
        const auto found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << log;
        if (found != std::string::npos) at = found;
    }
    // The service logs at level 3: nothing below ERROR but the FORCE lines.
    EXPECT_EQ(log.find("[INFO]"), std::string::npos) << log;
    EXPECT_EQ(log.find("pa55wd"), std::string::npos);
    // The --config-dir given was not used: nothing was written there.
    EXPECT_FALSE(fs::exists(root / "config" / "config001.dat"));
}

TEST_F(InstalledService, AFailedStartWithAnUnwritableLogSaysWhyOnStandardErrorAndExitsNonZero) {
    // A plain file replaces the logs directory, so no log can be opened there. The setup failure
    // must then reach stderr together with the logger's complaint, and the exit code must be 1.
    fs::remove_all(prefix / "logs");
    { std::ofstream(prefix / "logs") << "not a directory"; }
    auto env = ServiceEnv();
    const std::string missingKey = (root / "no-such.key").string();
    env["QEL_CONFIG_KEY_FILE"] = missingKey;
    AgentProcess agent((prefix / "bin" / "qel-agent").string(), {}, env, root);
    ASSERT_TRUE(agent.Started());
    const auto status = agent.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << agent.Err();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string err = agent.Err();
    EXPECT_NE(err.find("[LOGGER] The log cannot be written"), std::string::npos) << err;
    EXPECT_NE(err.find("[FATAL]  [SETUP] Failed. Reason: Cannot read the configuration-file key "
                       "setting (QEL_CONFIG_KEY_FILE = '" +
                       missingKey + "')"),
              std::string::npos)
        << err;
}

TEST_F(InstalledService, ASecondAgentOnTheInstallEndsWithOneLineAndLeavesTheFirstAlone) {
    // A second agent on the same install, started either as a service or in the console, must exit
    // 1 with one line naming the first agent's pid. It must leave the first agent's log untouched
    // and let the first agent stop cleanly.
    fs::create_directories(root / "first");
    AgentProcess first((prefix / "bin" / "qel-agent").string(), {}, ServiceEnv(), root / "first");
    ASSERT_TRUE(first.Started());
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    ASSERT_TRUE(WaitFor([&] {
        return ReadText(logFile).find("Will keep waiting") != std::string::npos;
    })) << first.Err();
    const std::string logBefore = ReadText(logFile);
    // The inode is compared later to show that the log file was neither replaced nor rotated.
    struct stat before {};
    ASSERT_EQ(::stat(logFile.c_str(), &before), 0);

    // As a service and in the console on the same configuration directory.
    const std::vector<std::string> secondArgs[] = {
        {}, {"--console", "--config-dir=" + (prefix / "config").string()}};
    for (const auto& args : secondArgs) {
        SCOPED_TRACE(args.empty() ? "service" : "console");
        fs::create_directories(root / "second");
        AgentProcess second((prefix / "bin" / "qel-agent").string(), args, ServiceEnv(),
                            root / "second");
        ASSERT_TRUE(second.Started());
        const auto status = second.Wait();
        ASSERT_TRUE(status && WIFEXITED(*status)) << second.Err();
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        const std::string err = second.Err();
        // Exactly one newline, so all of stderr is that one line.
        EXPECT_EQ(CountOf(err, "\n"), 1) << err;
        EXPECT_NE(err.find("Another agent runs on this install (configuration directory " +
                           (prefix / "config").string() + ", pid " + std::to_string(first.Pid()) +
                           " holds"),
                  std::string::npos)
            << err;
    }

    // The first one's log was neither rotated nor written by the others.
    struct stat after {};
    ASSERT_EQ(::stat(logFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadText(logFile).substr(0, logBefore.size()), logBefore);
    // No rotated or extra log files appear in the directory.
    for (const auto& entry : fs::directory_iterator(prefix / "logs")) {
        EXPECT_EQ(entry.path().filename(), "qel_logs.txt");
    }
    first.Signal(SIGTERM);
    const auto status = first.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string log = ReadText(logFile);
    // The first agent created its file logger once, and ran its exit to the end.
    EXPECT_EQ(CountOf(log, "*** FILE LOGGER IS CREATED ***"), 1) << log;
    EXPECT_NE(log.find("*** App Exit Done ***"), std::string::npos) << log;
}

// A stopped agent whose process a thread still holds, waiting on a file system that does
// not answer (a request its server took and never answers, which no signal interrupts): the
// install is let go of at the stop, so a new agent starts on it while the old process waits.
// As a service and in the console, by each signal that ends it; the old process then ends
// as the signal ends it.
TEST_F(InstalledService, AStoppedAgentHeldInAFileSystemLetsANewAgentStartOnTheInstall) {
    // Enrolment and server settings are in place before the agent starts, so it gets past the
    // enrolment wait.
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config001.dat").string(), kSetup);
    // A local port nothing listens on: polls fail at once, the process monitor runs.
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config003.dat").string(),
                                      "serverFqdn=127.0.0.1\nserverPort=1\n");
    const std::vector<std::string> console = {"--console",
                                              "--config-dir=" + (prefix / "config").string()};
    // Services are stopped by SIGTERM, SIGINT and SIGHUP; console runs also by SIGQUIT and
    // SIGABRT. Only a service's SIGTERM counts as a stop that exits normally.
    const struct {
        bool service;
        int signal;
    } cases[] = {{true, SIGTERM}, {true, SIGINT},  {true, SIGHUP},   {false, SIGTERM},
                 {false, SIGINT}, {false, SIGHUP}, {false, SIGQUIT}, {false, SIGABRT}};
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service ? "service, " : "console, ") + ::sigabbrev_np(c.signal));
        // If the hanging file system cannot be mounted in this environment, the test is skipped.
        TestUtil::HungFuse fuse("/bin/sleep", "held");
        if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
        const fs::path outputs = root / ("run" + std::to_string(++run));
        fs::create_directories(outputs / "first");
        fs::create_directories(outputs / "second");
        AgentProcess first((prefix / "bin" / "qel-agent").string(),
                           c.service ? std::vector<std::string>{} : console, ServiceEnv(),
                           outputs / "first");
        ASSERT_TRUE(first.Started());
        // The agent's looks at the mount's file hang; programs run from it until one does.
        fuse.HoldFileLooksOf(first.Pid());
        // Spawns the mount's program again and again until one of the agent's looks at it hangs;
        // each attempt waits up to 2 s for a held look.
        ASSERT_TRUE(WaitFor([&] {
            pid_t program = -1;
            std::string path = fuse.FilePath();
            std::string seconds = "600";
            char* argv[] = {path.data(), seconds.data(), nullptr};
            if (::posix_spawn(&program, path.c_str(), nullptr, nullptr, argv, environ) == 0) {
                fuse.Adopt(program);
            }
            return WaitFor([&] { return fuse.HeldLooks() > 0; }, 2);
        })) << first.Err();

        first.Signal(c.signal);
        // As an administrator would: a new agent, again while one is refused, for 10 s.
        const auto hasStarted = [](AgentProcess& agent) {
            return agent.Err().find("Agent Version") != std::string::npos;
        };
        std::unique_ptr<AgentProcess> second;
        // Each attempt starts a fresh second agent and gives it up to 10 s to log its version or
        // exit; the outer wait keeps trying for 10 s.
        EXPECT_TRUE(WaitFor(
            [&] {
                second = std::make_unique<AgentProcess>((prefix / "bin" / "qel-agent").string(),
                                                        console, ServiceEnv(), outputs / "second");
                WaitFor([&] { return hasStarted(*second) || second->Wait(0); }, 10);
                return hasStarted(*second);
            },
            10))
            << second->Err();
        second->Signal(SIGTERM);
        EXPECT_TRUE(second->Wait());
        // The old process is still held; freed, it ends: the service's stop as a stop, a
        // signal by that signal.
        EXPECT_FALSE(first.Wait(0));
        // Tearing down the fuse releases the held look, so the first process can finish ending.
        fuse.TearDown();
        const auto status = first.Wait();
        ASSERT_TRUE(status);
        // Only the service's SIGTERM is a stop and exits with 0; every other case must end by the
        // signal that was sent.
        if (c.service && c.signal == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        }
    }
}

// Whether a signal sent to the process is no longer pending: it was taken, or the process
// has ended (a signal that ended it stays pending).
bool SignalTaken(pid_t pid, int signal) {
    // A State letter of Z or X means the process has already ended.
    std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("State:\t", 0) == 0 && line.size() > 7 && (line[7] == 'Z' || line[7] == 'X'))
            return true;
        // ShdPnd holds the shared pending signals as a hex mask, with bit signal-1 for each
        // signal; for example, SIGHUP (1) is bit 0.
        if (line.rfind("ShdPnd:", 0) != 0) continue;
        const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
        return (pending & (1ULL << (signal - 1))) == 0;
    }
    // With no ShdPnd line, the signal counts as taken.
    return true;
}

// Process control that kills `program` by name, served by the double's policy directory.
void ServeKillingPolicies(const QelTest::PolicyDirectory& directory, const std::string& program) {
    // The same alert block goes into the rule and into both settings.
    const std::string alert =
        R"("alert": {"log": true, "severity": "High", "name": {"type": "process_name"}})";
    // One active disallow rule in enforce mode, matching the process name exactly.
    const std::string rule =
        R"({"name": "no demo", "id": "1", "type": "disallow", "active": true, "options": )"
        R"({"behaviour": "enforce", )" +
        alert + R"(}, "filtersInfo": {"filters": [{"key": "process.name", "condition": )" +
        R"("equal", "value": ")" + program + R"("}]}})";
    // The settings keep only the disallowed list active, and the snapshot names both policies by
    // type, id and version.
    directory.WritePolicy("rules", R"({"type": "Process Control Rules", "id": "rules", )"
                                   R"("versionId": "1", "revision": 1, )"
                                   R"("configuration": {"rulesInfo": {"rules": [)" +
                                       rule + "]}}}");
    directory.WritePolicy("settings", R"({"type": "Process Control Settings", "id": "settings", )"
                                      R"("versionId": "1", "configuration": {"settings": {)"
                                      R"("allowed": {"active": false, "behaviour": "monitor", )" +
                                          alert +
                                          R"(}, "disallowed": {"active": true, )"
                                          R"("behaviour": "default", )" +
                                          alert + "}}}}");
    // The snapshot's revision and versionId values match those of the written policies.
    directory.WriteSnapshot(
        R"({"id": "S1", "policiesInfo": {"policies": [)"
        R"({"type": "Process Control Settings", "id": "settings", "config": {"versionId": "1"}},)"
        R"({"type": "Process Control Rules", "id": "rules", "revision": 1, )"
        R"("config": {"versionId": "1"}}]}})");
}

// An agent that ends while a write of its configuration directory (the policy store's) or a
// kill is under way lets go of the install only once that is through: a new agent started
// meanwhile is refused, and one started after it starts. The stand-in layer holds the call
// that writes or kills until the test lets it go on. In the console by SIGHUP and SIGQUIT,
// and by the service's stop.
TEST_F(InstalledService, AnEndingAgentLetsGoOfTheInstallOnlyOnceItsWriteOrKillUnderWayIsThrough) {
    const auto directory = std::make_shared<QelTest::PolicyDirectory>((root / "policies").string());
    QelTest::MgmtServerDouble server;
    QelTest::ServePolicyDirectory(server, directory);
    server.Start();
    const fs::path config = prefix / "config";
    E2e::WriteDoubleConfig(config, SourceKeyFile(), server.Port());
    // The pid makes the program name unique to this run, so the rule matches only its own copies.
    const std::string program = "qel-stop-demo-" + std::to_string(::getpid());
    // A copy of sleep under the forbidden name, so that running it with a count of seconds just
    // waits to be killed.
    fs::copy_file("/bin/sleep", root / program);
    ServeKillingPolicies(*directory, program);
    auto env = ServiceEnv();
    env["QEL_SERVER_CA_FILE"] = QelTest::SharedTestPki().caCertificate;
    const std::vector<std::string> console = {"--console", "--config-dir=" + config.string()};
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    // The temporary file the store write produces before renaming it into place.
    const fs::path policiesTemp = config / "config005.dat_TEMP2";

    // Three cases hold the rename (console by SIGHUP, console by SIGQUIT, service by SIGTERM), and
    // one case holds the last call of a kill (service by SIGTERM).
    const struct {
        bool service;
        int signal;
        std::string held;
    } cases[] = {{false, SIGHUP, "MoveFileExW"},
                 {false, SIGQUIT, "MoveFileExW"},
                 {true, SIGTERM, "MoveFileExW"},
                 {true, SIGTERM, "TerminateProcess"}};
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service ? "service, " : "console, ") + ::sigabbrev_np(c.signal) +
                     ", " + c.held);
        const fs::path outputs = root / ("held" + std::to_string(++run));
        for (const char* name : {"first", "refused", "second", "demo"})
            fs::create_directories(outputs / name);
        // No store yet: the agent writes it.
        for (const auto& entry : fs::directory_iterator(config)) {
            if (entry.path().filename().string().rfind("config00", 0) == 0 &&
                entry.path().filename() != "config001.dat" &&
                entry.path().filename() != "config003.dat") {
                fs::remove(entry.path());
            }
        }
        // The faulted call waits while this file exists; removing it further down lets the call
        // finish.
        const fs::path hold = outputs / "hold";
        std::ofstream(hold) << "held";
        // The fault names the call to hold and the file that gates it.
        std::ofstream(root / "state" / "faults.json")
            << R"([{"function": ")" << c.held << R"(", "holdWhile": ")" << hold.string()
            << R"("}])";
        AgentProcess first((prefix / "bin" / "qel-agent").string(),
                           c.service ? std::vector<std::string>{} : console, env,
                           outputs / "first");
        ASSERT_TRUE(first.Started());
        const auto logs = [&] { return first.Err() + ReadText(logFile); };
        // A rename is held once the temporary file exists; a kill is held once a demo process has
        // died from SIGKILL.
        if (c.held == "MoveFileExW") {
            // The new store file is written; its rename into place waits.
            ASSERT_TRUE(WaitFor([&] { return fs::exists(policiesTemp); })) << logs();
        } else {
            // Programs the rules forbid run until one is killed: its kill's last call waits.
            ASSERT_TRUE(WaitFor([&] {
                // Each demo gets up to 3 s; ending by SIGKILL shows that the agent carried out the
                // kill.
                AgentProcess demo((root / program).string(), {"300"}, {}, outputs / "demo");
                const auto status = demo.Wait(3);
                return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
            })) << logs();
        }

        const auto hasStarted = [](AgentProcess& agent) {
            return agent.Err().find("Agent Version") != std::string::npos;
        };
        first.Signal(c.signal);
        // Waits until the signal is taken and not just sent, so the refused agent really starts
        // while the first one is ending.
        ASSERT_TRUE(WaitFor([&] { return SignalTaken(first.Pid(), c.signal); }));
        {
            // Started while the write or kill is still held: it must not log its version, and it
            // must say that another agent runs.
            AgentProcess refused((prefix / "bin" / "qel-agent").string(), console, env,
                                 outputs / "refused");
            EXPECT_TRUE(WaitFor([&] { return refused.Wait(0) || hasStarted(refused); }));
            EXPECT_FALSE(hasStarted(refused)) << logs();
            EXPECT_NE(refused.Err().find("Another agent runs on this install"), std::string::npos)
                << refused.Err() << logs();
        }

        // Removing the gate file lets the held call finish, after which the first agent may let go
        // of the install.
        fs::remove(hold);
        std::unique_ptr<AgentProcess> second;
        // Tries for up to 20 s, because the first agent needs time after the release before the
        // install is free.
        EXPECT_TRUE(WaitFor(
            [&] {
                second = std::make_unique<AgentProcess>((prefix / "bin" / "qel-agent").string(),
                                                        console, env, outputs / "second");
                WaitFor([&] { return hasStarted(*second) || second->Wait(0); }, 10);
                return hasStarted(*second);
            },
            20))
            << second->Err() << logs();
        second->Signal(SIGTERM);
        EXPECT_TRUE(second->Wait());
        const auto status = first.Wait();
        ASSERT_TRUE(status);
        // The service's stop exits 0, and a console run ends by the signal that was sent.
        if (c.service) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        }
        fs::remove(root / "state" / "faults.json");
    }
    server.Stop();
}

// The pids of the processes whose alerts the server took, from request `first` on.
std::vector<std::int64_t> AlertedPids(const QelTest::MgmtServerDouble& server, std::size_t first) {
    std::vector<std::int64_t> pids;
    for (const auto& request : server.RequestsSince(first)) {
        // Only alert posts count.
        if (request.uri != "/api/sensor/lumivane/alerts") continue;
        const auto body =
            Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
        // Takes only the first value of each post, so the pid of any later value in the same post
        // is not listed.
        pids.push_back(body->getObject("data")
                           ->getArray("values")
                           ->getObject(0)
                           ->getObject("configuration")
                           ->getObject("process")
                           ->getValue<std::int64_t>("pid"));
    }
    return pids;
}

// A stop posts the alerts decided before it: the server takes the first alert's post and never
// answers it, so the next program's alert waits behind it. At the stop the waiting alert is
// posted, and the one the server did not answer is logged, before the agent ends. In the
// console by SIGINT, and by the service's stop.
TEST_F(InstalledService, AStopPostsTheAlertsDecidedBeforeItAndLogsOneTheServerDidNotTake) {
    const auto directory = std::make_shared<QelTest::PolicyDirectory>((root / "policies").string());
    QelTest::MgmtServerDouble server;
    QelTest::ServePolicyDirectory(server, directory);
    server.Start();
    const fs::path config = prefix / "config";
    E2e::WriteDoubleConfig(config, SourceKeyFile(), server.Port());
    const std::string program = "qel-alert-stop-" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", root / program);
    ServeKillingPolicies(*directory, program);
    auto env = ServiceEnv();
    env["QEL_SERVER_CA_FILE"] = QelTest::SharedTestPki().caCertificate;
    const std::vector<std::string> console = {"--console", "--config-dir=" + config.string()};
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";

    const struct {
        bool service;
        int signal;
    } cases[] = {{false, SIGINT}, {true, SIGTERM}};
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.service ? "service, " : "console, ") + ::sigabbrev_np(c.signal));
        const fs::path outputs = root / ("alerts" + std::to_string(++run));
        for (const char* name : {"agent", "demo"}) fs::create_directories(outputs / name);
        // Requests are counted from here, so each case sees only its own alerts.
        const std::size_t first = server.Requests().size();
        // Only the first alert post hangs; later posts get the double's normal reply.
        server.QueueReply("/api/sensor/lumivane/alerts", QelTest::ScriptedReply::Hang());
        AgentProcess agent((prefix / "bin" / "qel-agent").string(),
                           c.service ? std::vector<std::string>{} : console, env,
                           outputs / "agent");
        ASSERT_TRUE(agent.Started());
        const auto logs = [&] { return agent.Err() + ReadText(logFile); };
        // Programs the rules forbid run until one is killed; the first alert's post gets no
        // answer.
        ASSERT_TRUE(WaitFor([&] {
            AgentProcess demo((root / program).string(), {"300"}, {}, outputs / "demo");
            const auto status = demo.Wait(3);
            return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
        })) << logs();
        // Waits up to 10 s for that first post to arrive. Its pid is the alert the server never
        // answers.
        ASSERT_TRUE(WaitFor([&] { return !AlertedPids(server, first).empty(); }, 10)) << logs();
        const std::int64_t unanswered = AlertedPids(server, first).front();
        // One more is killed: its alert waits behind that post.
        AgentProcess next((root / program).string(), {"300"}, {}, outputs / "demo");
        // Gives the agent up to 20 s to kill the next copy.
        const auto killed = next.Wait(20);
        ASSERT_TRUE(killed && WIFSIGNALED(*killed) && WTERMSIG(*killed) == SIGKILL) << logs();

        agent.Signal(c.signal);
        const auto status = agent.Wait(30);
        ASSERT_TRUE(status) << logs();
        if (c.service) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        }
        const auto alerted = AlertedPids(server, first);
        // The alert that waited behind the hung post must have been posted during the stop.
        EXPECT_NE(std::find(alerted.begin(), alerted.end(), next.Pid()), alerted.end()) << logs();
        const auto notPosted = [&](std::int64_t pid) {
            return CountOf(logs(), "The alert of process " + std::to_string(pid) + " (");
        };
        // The unanswered alert is logged exactly once, while the posted one is not logged at all.
        EXPECT_EQ(notPosted(unanswered), 1) << logs();
        EXPECT_NE(logs().find(") was not posted before the agent stopped: rule 'no demo' (1)."),
                  std::string::npos)
            << logs();
        EXPECT_EQ(notPosted(next.Pid()), 0) << logs();
        // Releases the hanging request so the next case and the final Stop are not held up by it.
        server.ReleaseHanging();
    }
    server.Stop();
}

// A signal that comes while the service's stop posts the alerts waits for that stop: 20
// programs are killed while the server answers each alert 2 s late, the service is stopped,
// and a SIGHUP comes 0.3 s later. Every alert is posted or logged, one line each, before the
// process ends by that signal.
TEST_F(InstalledService, ASignalDuringTheServicesStopEndsItOnlyOnceEveryAlertIsPostedOrLogged) {
    const auto directory = std::make_shared<QelTest::PolicyDirectory>((root / "policies").string());
    QelTest::MgmtServerDouble server;
    QelTest::ServePolicyDirectory(server, directory);
    auto late = QelTest::ScriptedReply::Success();
    // Every alert reply arrives 2 s late, so the posts pile up before the stop.
    late.delay = std::chrono::seconds(2);
    server.SetReply("/api/sensor/lumivane/alerts", late);
    server.Start();
    const fs::path config = prefix / "config";
    E2e::WriteDoubleConfig(config, SourceKeyFile(), server.Port());
    const std::string program = "qel-second-stop-" + std::to_string(::getpid());
    fs::copy_file("/bin/sleep", root / program);
    ServeKillingPolicies(*directory, program);
    auto env = ServiceEnv();
    env["QEL_SERVER_CA_FILE"] = QelTest::SharedTestPki().caCertificate;
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    const fs::path outputs = root / "second-stop";
    for (const char* name : {"agent", "demo"}) fs::create_directories(outputs / name);

    // Alerts are counted from this request on.
    const std::size_t first = server.Requests().size();
    AgentProcess agent((prefix / "bin" / "qel-agent").string(), {}, env, outputs / "agent");
    ASSERT_TRUE(agent.Started());
    const auto logs = [&] { return agent.Err() + ReadText(logFile); };
    const auto killedByAgent = [](AgentProcess& demo, int seconds) {
        const auto status = demo.Wait(seconds);
        return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
    };
    // Programs the rules forbid run until one is killed; then 19 more at once.
    std::vector<pid_t> killed;
    ASSERT_TRUE(WaitFor([&] {
        AgentProcess demo((root / program).string(), {"300"}, {}, outputs / "demo");
        if (!killedByAgent(demo, 3)) return false;
        killed.push_back(demo.Pid());
        return true;
    })) << logs();
    // All 19 are started before the test waits on any of them, so their alerts queue up behind the
    // slow replies.
    std::vector<std::unique_ptr<AgentProcess>> demos;
    for (int i = 0; i < 19; ++i) {
        demos.push_back(std::make_unique<AgentProcess>(
            (root / program).string(), std::vector<std::string>{"300"},
            std::map<std::string, std::optional<std::string>>{}, outputs / "demo"));
    }
    for (auto& demo : demos) {
        // Up to 60 s for each kill, since the alerts are being posted slowly meanwhile.
        ASSERT_TRUE(killedByAgent(*demo, 60)) << logs();
        killed.push_back(demo->Pid());
    }

    agent.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor([&] {
        return ReadText(logFile).find("Service Stop Requested.") != std::string::npos;
    })) << logs();
    // The signal comes 0.3 s into the service's stop, while it posts (the rule holds whatever
    // the gap).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // SIGHUP comes while the stop is still posting; the process must still end by SIGHUP, and only
    // after that work is done.
    agent.Signal(SIGHUP);
    const auto status = agent.Wait(60);
    ASSERT_TRUE(status) << logs();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << *status;
    const auto alerted = AlertedPids(server, first);
    const std::string log = logs();
    std::string lost;
    // Each killed pid needs either a post or a log line, and never more than one line; lost
    // collects the pids that have neither.
    for (const pid_t pid : killed) {
        const int lines = CountOf(log, "The alert of process " + std::to_string(pid) + " (");
        const bool posted = std::find(alerted.begin(), alerted.end(), pid) != alerted.end();
        if (!posted && lines == 0) lost += std::to_string(pid) + " ";
        EXPECT_LE(lines, 1) << pid;
    }
    EXPECT_EQ(lost, "") << "neither posted nor logged\n" << log;
    server.Stop();
}

// Without QEL_CONFIG_KEY_FILE, the installed agent must find etc/config-file.key under its prefix,
// read the configs and log no FATAL line.
TEST_F(InstalledService, FindsItsKeyBelowTheProductDirectoryWithoutTheVariable) {
    auto env = ServiceEnv();
    env["QEL_CONFIG_KEY_FILE"] = std::nullopt;
    AgentProcess agent((prefix / "bin" / "qel-agent").string(), {}, env, root);
    ASSERT_TRUE(agent.Started());
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    // The files are written right away, without waiting for the enrolment line.
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config001.dat").string(), kSetup);
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config003.dat").string(), kServers);
    ASSERT_TRUE(WaitFor([&] { return ReadText(logFile).find(kServerLine) != std::string::npos; }))
        << ReadText(logFile) << agent.Err();
    agent.Signal(SIGTERM);
    const auto status = agent.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(ReadText(logFile).find("[FATAL]"), std::string::npos) << ReadText(logFile);
}

// A key setting that names a FIFO (with a writer, so that a blocking read would wait for
// good) or a device that never ends is refused at once, and a stop ends the service.
TEST_F(InstalledService, AKeyFileThatIsNoRegularFileIsRefusedAtOnce) {
    const fs::path fifo = root / "fifo.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_RDWR opens the FIFO without blocking and keeps a writer on it, so a blocking read would
    // never see end of file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // /dev/zero through a symlink: a device whose reads never end.
    fs::create_symlink("/dev/zero", root / "zero.key");
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    for (const fs::path& key : {fifo, root / "zero.key"}) {
        SCOPED_TRACE(key.string());
        auto env = ServiceEnv();
        env["QEL_CONFIG_KEY_FILE"] = key.string();
        AgentProcess agent((prefix / "bin" / "qel-agent").string(), {}, env, root);
        ASSERT_TRUE(agent.Started());
        const std::string setting =
            "configuration-file key setting (QEL_CONFIG_KEY_FILE = '" + key.string() + "')";
        const std::string reason = "Cannot read the " + setting + ": it is not a regular file.";
        EXPECT_TRUE(WaitFor([&] { return ReadText(logFile).find(reason) != std::string::npos; }))
            << ReadText(logFile) << agent.Err();
        agent.Signal(SIGTERM);
        // The refusal must not block the stop: the service has to end within 5 s.
        EXPECT_TRUE(agent.Wait(5)) << "the service did not end within 5 s of its stop";
    }
    ::close(writer);
}

// Every process snapshot fails, so the process monitor's initial list does: its FATAL
// line ends the enrolled agent by itself, and the run ends as a failed one.
TEST_F(InstalledService, AFatalFailureOnAWorkerThreadEndsTheRunWithAFailedStatus) {
    // Every process snapshot fails with error 5, so the process monitor's initial list cannot be
    // built.
    std::ofstream(root / "state" / "faults.json")
        << R"([{"function": "CreateToolhelp32Snapshot", "error": 5}])";
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config001.dat").string(), kSetup);
    // A local port nothing listens on: polls fail at once.
    QelTest::WriteEncryptedConfigFile(SourceKeyFile(),
                                      (prefix / "config" / "config003.dat").string(),
                                      "serverFqdn=127.0.0.1\nserverPort=1\n");
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    const std::string fatal =
        "[FATAL]  [PROCESS_MONITOR_INTERFACE] Failed to collect initial process list. Reason: ";
    // In the console the FATAL line goes to stderr; as a service it goes to the log file.
    for (const bool console : {true, false}) {
        SCOPED_TRACE(console ? "console" : "service");
        std::vector<std::string> args;
        if (console) args = {"--console", "--config-dir=" + (prefix / "config").string()};
        AgentProcess agent((prefix / "bin" / "qel-agent").string(), args, ServiceEnv(), root);
        ASSERT_TRUE(agent.Started());
        const auto status = agent.Wait();
        const std::string log = console ? agent.Err() : ReadText(logFile);
        ASSERT_TRUE(status && WIFEXITED(*status)) << log;
        EXPECT_EQ(WEXITSTATUS(*status), 1) << log;
        const auto failed = log.find(fatal);
        const auto done = log.find("[FORCE]  [APP_EXIT] *** App Exit Done ***");
        ASSERT_NE(failed, std::string::npos) << log;
        ASSERT_NE(done, std::string::npos) << log;
        EXPECT_LT(failed, done);
        // Only this one FATAL line appears, and it comes before the exit is done.
        EXPECT_EQ(CountOf(log, "[FATAL]"), 1) << log;
    }
}

// A stop while the agent waits for enrolment must request app exit and end with status 0, logging
// stop, exit requested and done in that order.
TEST_F(InstalledService, AStopDuringTheEnrolmentWaitEndsTheRun) {
    AgentProcess agent((prefix / "bin" / "qel-agent").string(), {}, ServiceEnv(), root);
    ASSERT_TRUE(agent.Started());
    const fs::path logFile = prefix / "logs" / "qel_logs.txt";
    ASSERT_TRUE(
        WaitFor([&] { return ReadText(logFile).find("Will keep waiting") != std::string::npos; }));
    agent.Signal(SIGTERM);
    const auto status = agent.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string log = ReadText(logFile);
    const auto stop = log.find("Service Stop Requested. Requesting App Exit.");
    const auto exitRequested = log.find("[FORCE]  [SETUP] App Exit Requested");
    const auto done = log.find("*** App Exit Done ***");
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_LT(stop, exitRequested);
    EXPECT_LT(exitRequested, done);
    EXPECT_NE(done, std::string::npos) << log;
}

}  // namespace
