// Running the built agent from the end-to-end tests: one process with its own
// environment, its output in files, and bounded waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
// standard output and error go to files.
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

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // The stop signals at their defaults and none blocked, whatever the suite was started
        // with (a shell's background job ignores SIGINT and SIGQUIT): the agent keeps a signal
        // ignored that it was started ignoring.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int rc =
            posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid = -1;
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
    fs::path out;
    fs::path err;
    pid_t pid = -1;
    std::optional<int> status;
};

}  // namespace E2e
