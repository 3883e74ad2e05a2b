// Extra processes for the benchmarks: `count` sleeping processes started by a shell in a
// process group of their own (so none is a child of the measured process), all ended by
// the destructor, or by SIGINT or SIGTERM to the benchmark.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

// Spawns one shell in a new process group whose id is the shell's pid. It then polls the shell's
// children with pgrep until `count` have appeared or two minutes pass, and Started reports how
// many it saw. The group id is also kept in a static, because the signal handler cannot reach the
// instance. Both the destructor and the handler signal the negated id, which reaches the whole
// group. `environ` passes the benchmark's environment to the spawned shell.
extern char** environ;

namespace Bench {

class HelperProcesses {
public:
    explicit HelperProcesses(int count) {
        // Each sleep runs in the background, and the final wait keeps the shell alive as their
        // parent, so pgrep -P finds them. For a count of 3, it starts sleeps at i = 0, 1 and 2.
        std::string script = "i=0; while [ $i -lt " + std::to_string(count) +
                             " ]; do sleep 3600 & i=$((i+1)); done; wait";
        char shell[] = "sh";
        char dashC[] = "-c";
        char* args[] = {shell, dashC, script.data(), nullptr};
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        // On failure group_ is 0, which turns off the wait loop, the destructor and the handler's
        // kill.
        if (::posix_spawn(&group_, "/bin/sh", nullptr, &attributes, args, environ) != 0) group_ = 0;
        ::posix_spawnattr_destroy(&attributes);
        Group() = group_;
        ::signal(SIGINT, EndAndExit);
        ::signal(SIGTERM, EndAndExit);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (group_ > 0 && std::chrono::steady_clock::now() < deadline) {
            started_ = Children();
            // Stops once enough children have appeared; on timeout, started_ keeps the last count
            // seen, which may be lower.
            if (started_ >= static_cast<std::size_t>(count)) break;
            ::usleep(50000);
        }
    }
    ~HelperProcesses() {
        if (group_ <= 0) return;
        ::kill(-group_, SIGKILL);
        ::waitpid(group_, nullptr, 0);
        Group() = 0;
    }
    HelperProcesses(const HelperProcesses&) = delete;
    HelperProcesses& operator=(const HelperProcesses&) = delete;

    std::size_t Started() const { return started_; }

private:
    static volatile pid_t& Group() {
        // Reached without an instance, and volatile so the handler reads the value the constructor
        // stored.
        static volatile pid_t group = 0;
        return group;
    }
    static void EndAndExit(int signal) {
        if (Group() > 0) ::kill(-Group(), SIGKILL);
        ::_exit(128 + signal);
    }
    std::size_t Children() const {
        std::size_t lines = 0;
        FILE* pipe = ::popen(("pgrep -P " + std::to_string(group_)).c_str(), "r");
        if (pipe == nullptr) return 0;
        // One newline per line, and pgrep prints one child pid per line.
        for (int c = 0; (c = std::fgetc(pipe)) != EOF;) lines += c == '\n';
        ::pclose(pipe);
        return lines;
    }

    pid_t group_ = 0;
    std::size_t started_ = 0;
};

}  // namespace Bench
