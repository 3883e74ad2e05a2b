// The launcher the end-to-end tests start the agent with: the state the program starts
// in, and its end with the test binary however that ends.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agentprocess.h"

namespace {

namespace fs = std::filesystem;
using E2e::AgentProcess;
using E2e::FreshTestRoot;
using E2e::WaitFor;

const std::map<std::string, std::optional<std::string>> kNoEnv;

// For the length of a test, the suite runs as a shell's background job in a pipeline
// does: SIGINT and SIGQUIT ignored, a pipe on its standard input; and SIGTERM and SIGUSR1
// blocked.
class SuiteState {
public:
    SuiteState() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &savedInt);
        ::sigaction(SIGQUIT, &ignore, &savedQuit);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask);
        if (::pipe(input) == 0) {
            savedInput = ::dup(0);
            ::dup2(input[0], 0);
        }
    }
    ~SuiteState() {
        if (savedInput >= 0) {
            ::dup2(savedInput, 0);
            ::close(savedInput);
        }
        for (const int end : input) {
            if (end >= 0) ::close(end);
        }
        ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
        ::sigaction(SIGINT, &savedInt, nullptr);
        ::sigaction(SIGQUIT, &savedQuit, nullptr);
    }
    SuiteState(const SuiteState&) = delete;
    SuiteState& operator=(const SuiteState&) = delete;

private:
    struct sigaction savedInt {};
    struct sigaction savedQuit {};
    sigset_t savedMask{};
    int input[2] = {-1, -1};
    int savedInput = -1;
};

// A "Name:\t<hex>" signal set from a /proc status text.
std::uint64_t SignalSet(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << name << " in " << status;
    return ~std::uint64_t{0};
}

std::uint64_t Bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

struct Ended {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// The program run to its end while the suite is in its SuiteState.
Ended RunToEnd(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env,
               const fs::path& outputs) {
    const SuiteState suite;
    fs::create_directories(outputs);
    AgentProcess process(program, args, env, outputs);
    EXPECT_TRUE(process.Started()) << program;
    if (!process.Started()) return {};
    auto status = process.Wait();
    return {status, process.Out(), process.Err()};
}

// cat keeps the signal state it was started with (a shell may change it).
TEST(AgentProcess, ProgramStartsWithStopSignalsAtDefaultsNoneBlockedAndItsOwnEnvironment) {
    const fs::path root = FreshTestRoot("qel-launcher");
    ::setenv("QEL_LAUNCHER_KEPT", "kept", 1);
    ::setenv("QEL_LAUNCHER_DROPPED", "inherited", 1);
    const Ended cat = RunToEnd(
        "/bin/cat", {"/proc/self/status", "/proc/self/environ"},
        {{"QEL_LAUNCHER_SET", "given"}, {"QEL_LAUNCHER_DROPPED", std::nullopt}}, root / "cat");
    ::unsetenv("QEL_LAUNCHER_KEPT");
    ::unsetenv("QEL_LAUNCHER_DROPPED");
    ASSERT_TRUE(cat.status);
    EXPECT_TRUE(WIFEXITED(*cat.status) && WEXITSTATUS(*cat.status) == 0) << cat.err;
    EXPECT_EQ(SignalSet(cat.out, "SigBlk"), 0u) << cat.out;
    const std::uint64_t ignored = SignalSet(cat.out, "SigIgn");
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        EXPECT_EQ(ignored & Bit(signal), 0u) << "signal " << signal << " ignored: " << cat.out;
    }
    // /proc/self/environ: each entry ends with a NUL.
    EXPECT_NE(cat.out.find(std::string("QEL_LAUNCHER_SET=given") + '\0'), std::string::npos);
    EXPECT_NE(cat.out.find(std::string("QEL_LAUNCHER_KEPT=kept") + '\0'), std::string::npos);
    EXPECT_EQ(cat.out.find("QEL_LAUNCHER_DROPPED"), std::string::npos);

    const Ended shell = RunToEnd("/bin/sh", {"-c", "readlink /proc/self/fd/0; echo to-stderr >&2"},
                                 kNoEnv, root / "shell");
    ASSERT_TRUE(shell.status);
    EXPECT_EQ(shell.out, "/dev/null\n");
    EXPECT_EQ(shell.err, "to-stderr\n");
}

TEST(AgentProcess, ProgramThatCannotStartIsNotStarted) {
    const fs::path root = FreshTestRoot("qel-launcher");
    const fs::path notExecutable = root / "data";
    std::ofstream(notExecutable) << "data";
    const struct {
        std::string program;
        fs::path outputs;
    } cases[] = {
        {(root / "missing").string(), root},
        {notExecutable.string(), root},
        {"/bin/true", root / "no-such-directory"},
    };
    for (const auto& c : cases) {
        AgentProcess program(c.program, {}, kNoEnv, c.outputs);
        EXPECT_FALSE(program.Started()) << c.program << " with outputs in " << c.outputs;
    }
}

// The state letter and start time of a process, empty once it is gone.
std::string Identity(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // After the name: state is the first field, the start time the twentieth.
    if (values.size() < 20) return {};
    return values[0] + " " + values[19];
}

// Running, and the same process: not a zombie waiting for its new parent, not the pid taken
// again.
bool StillRuns(pid_t pid, const std::string& startTime) {
    const std::string identity = Identity(pid);
    if (identity.empty() || identity[0] == 'Z' || identity[0] == 'X') return false;
    return identity.substr(2) == startTime;
}

constexpr const char* kHolderVariable = "QEL_E2E_LAUNCHER_HOLDER";

TEST(AgentProcess, ProgramEndsWhenTheTestBinaryIsKilled) {
    if (const char* dir = ::getenv(kHolderVariable)) {
        // The copy of this test binary: a program that would run for ten minutes, its pid
        // published, then a wait for the SIGKILL.
        const fs::path holderRoot(dir);
        fs::create_directories(holderRoot / "program");
        AgentProcess program("/bin/sleep", {"600"}, {{kHolderVariable, std::nullopt}},
                             holderRoot / "program");
        ASSERT_TRUE(program.Started());
        std::ofstream(holderRoot / "pid.tmp") << program.Pid();
        fs::rename(holderRoot / "pid.tmp", holderRoot / "pid");
        WaitFor([] { return false; }, 120);
        return;
    }
    const fs::path root = FreshTestRoot("qel-launcher");
    fs::create_directories(root / "holder");
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    AgentProcess holder(
        self, {"--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()},
        {{kHolderVariable, root.string()}}, root / "holder");
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "pid") || holder.Wait(0); }))
        << holder.Out() << holder.Err();
    ASSERT_TRUE(fs::exists(root / "pid")) << holder.Out() << holder.Err();
    pid_t pid = 0;
    std::ifstream(root / "pid") >> pid;
    const std::string identity = Identity(pid);
    ASSERT_FALSE(identity.empty()) << pid;
    const std::string startTime = identity.substr(2);

    holder.Signal(SIGKILL);
    ASSERT_TRUE(holder.Wait());
    const bool ended = WaitFor([&] { return !StillRuns(pid, startTime); });
    // Nothing left behind should the launcher leave it.
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended) << "pid " << pid << " outlived the binary that started it";
}

}  // namespace
