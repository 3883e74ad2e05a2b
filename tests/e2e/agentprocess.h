// Running the built agent from the end-to-end tests: one process with its own
// environment, its output in files, and bounded waits.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace E2e {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command and returns its standard output.
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// cmake --install of the agent's component from buildDir into prefix; its output goes to log.
inline bool InstallAgent(const std::string& cmake, const std::string& buildDir,
                         const fs::path& prefix, const fs::path& log) {
    const std::string command = "'" + cmake + "' --install '" + buildDir +
                                "' --component agent --prefix '" + prefix.string() + "' > '" +
                                log.string() + "' 2>&1";
    return std::system(command.c_str()) == 0;
}

// An empty directory of the running test's own, with state/ and config/ below it.
inline fs::path FreshTestRoot(const std::string& tag) {
    const fs::path root =
        fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "state");
    fs::create_directories(root / "config");
    // The host's packages stay out of the inventory; a test that wants some seeds its own.
    std::ofstream(root / "state" / "dpkg.json") << R"({"enabled": false})";
    return root;
}

// One run of a program with its own environment and the stop signals at their defaults;
// standard output and error go to files. The program ends with the test binary.
class AgentProcess {
public:
    AgentProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const fs::path& outputs)
        : out(outputs / "stdout.txt"), err(outputs / "stderr.txt") {
        std::map<std::string, std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) {
            if (value) {
                variables[name] = *value;
            } else {
                variables.erase(name);
            }
        }
        std::vector<std::string> envText;
        for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argText{program};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argText) argv.push_back(a.data());
        argv.push_back(nullptr);

        // The parent-death signal follows the thread that forks: the test's main thread lives
        // as long as the test binary, a thread of a test may not.
        if (::gettid() != ::getpid()) {
            ADD_FAILURE() << "start " << program << " from the test's main thread";
        }
        Spawn(program, argv.data(), envp.data());
    }

    ~AgentProcess() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            ::waitpid(pid, &ignored, 0);
        }
    }

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    void Signal(int signal) const { ::kill(pid, signal); }

    // The wait status once the process has ended, within a generous bound.
    std::optional<int> Wait(int seconds = 60) {
        WaitFor(
            [&] {
                int value = 0;
                if (::waitpid(pid, &value, WNOHANG) == pid) status = value;
                return status.has_value();
            },
            seconds);
        return status;
    }

    std::string Out() const { return ReadText(out); }
    std::string Err() const { return ReadText(err); }

private:
    // fork and exec rather than posix_spawn, which cannot set a parent-death signal: the
    // program is killed when the test binary ends, however it ends (a watchdog's SIGKILL).
    // The suite has other threads, so the child makes async-signal-safe calls only.
    void Spawn(const std::string& program, char* const* argv, char* const* envp) {
        int report[2] = {-1, -1};
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        // Above the standard descriptors, which the child replaces.
        for (int& end : report) {
            if (end > 2) continue;
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
            ::close(end);
            end = moved;
        }
        if (report[0] < 0 || report[1] < 0) {
            for (const int end : report) {
                if (end >= 0) ::close(end);
            }
            return;
        }
        const pid_t parent = ::getpid();
        // No handler of the suite's runs in the child before its signals are reset.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        const pid_t child = ::fork();
        if (child == 0) ExecChild(parent, program.c_str(), argv, envp, report[1]);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(report[1]);
        // The report pipe closes at a successful exec; an errno comes through it otherwise.
        int error = 0;
        ssize_t n = 0;
        do {
            n = ::read(report[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (child < 0) return;
        if (n > 0) {
            int ignored = 0;
            ::waitpid(child, &ignored, 0);
            return;
        }
        pid = child;
    }

    [[noreturn]] void ExecChild(pid_t parent, const char* program, char* const* argv,
                                char* const* envp, int report) const {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) Fail(report);
        // A parent that ended before the prctl sends no signal.
        if (::getppid() != parent) ::_exit(127);
        // The stop signals at their defaults and none blocked, whatever the suite was started
        // with (a shell's background job ignores SIGINT and SIGQUIT): the agent keeps a signal
        // ignored that it was started ignoring.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
            ::sigaction(signal, &defaults, nullptr);
        }
        if (OpenAs(0, "/dev/null", O_RDONLY) &&
            OpenAs(1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC) &&
            OpenAs(2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC)) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(program, argv, envp);
        }
        Fail(report);
    }

    [[noreturn]] static void Fail(int report) {
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
        ::_exit(127);
    }

    static bool OpenAs(int fd, const char* path, int flags) {
        const int opened = ::open(path, flags, 0644);
        if (opened < 0) return false;
        if (opened == fd) return true;
        const bool moved = ::dup2(opened, fd) == fd;
        ::close(opened);
        return moved;
    }

    fs::path out;
    fs::path err;
    pid_t pid = -1;
    std::optional<int> status;
};

}  // namespace E2e
