// The full process pass of dumps and process control (snapshot, then path, times, memory
// and owner of every process) against ps listing the same figures, on a host with extra
// helper processes. Prints both times and the ratio.
// Usage: bench_procpass [helper processes, default 2000] [runs, default 5]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/windows/procops/winprocops.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Best {
    double wall = 1e30;
    double cpu = 1e30;  // user + system time of the process doing the work
};

// Best wall time and best CPU time of `runs` runs; `who` names whose CPU time counts
// (RUSAGE_SELF, or RUSAGE_CHILDREN for a command run and waited for). On a busy host the
// CPU time is the steadier figure.
template <typename F>
Best BestOf(int runs, int who, F&& f) {
    Best best;
    for (int i = 0; i < runs; ++i) {
        const double cpuStart = CpuSeconds(who);
        const auto start = Clock::now();
        f();
        best.wall =
            std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
        best.cpu = std::min(best.cpu, CpuSeconds(who) - cpuStart);
    }
    return best;
}

struct PassResult {
    std::size_t processes = 0;
    std::size_t withPath = 0;
    std::size_t failures = 0;
};

PassResult FullPass(Framework::HostProcess::IProcOpsInterface& ops) {
    PassResult result;
    Framework::HostProcess::RunningProcessMap processes;
    ops.GetRunningProcesses(processes, false);
    for (const auto& [pid, entry] : processes) {
        ++result.processes;
        if (entry->pathFound) ++result.withPath;
        if (entry->processInfo == nullptr || !entry->processInfo->HasProcessHandle()) continue;
        try {
            ops.GetProcessCpuTimesByInfo(*entry->processInfo);
            ops.GetProcessMemoryByInfo(*entry->processInfo);
            ops.GetProcessOwnerByInfo(*entry->processInfo);
        } catch (const std::exception&) {
            ++result.failures;
        }
    }
    return result;
}

std::size_t RunLines(const std::string& command) {
    std::size_t lines = 0;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    ::pclose(pipe);
    return lines;
}

std::size_t RunPs() {
    return RunLines("ps -e -o pid,ppid,user,rss,lstart,args");
}

}  // namespace

int main(int argc, char** argv) {
    const int helpers = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    // The helpers are started by a shell of their own, in their own process group, so they
    // are no children of the measured process (as on a real host).
    const std::string script = "i=0; while [ $i -lt " + std::to_string(helpers) +
                               " ]; do sleep 3600 & i=$((i+1)); done; wait";
    char shell[] = "sh";
    char dashC[] = "-c";
    std::string scriptText = script;
    char* args[] = {shell, dashC, scriptText.data(), nullptr};
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    pid_t starter = 0;
    if (::posix_spawn(&starter, "/bin/sh", nullptr, &attributes, args, environ) != 0) starter = 0;
    ::posix_spawnattr_destroy(&attributes);
    std::size_t started = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (starter > 0 && Clock::now() < deadline) {
        started = static_cast<std::size_t>(
            std::max(0L, static_cast<long>(RunLines("pgrep -P " + std::to_string(starter)))));
        if (started >= static_cast<std::size_t>(helpers)) break;
        ::usleep(50000);
    }

    auto ops = Framework::HostProcessWin::MakeProcOps();
    PassResult pass;
    std::size_t psLines = 0;
    FullPass(*ops);  // warm caches for both
    RunPs();
    const Best ours = BestOf(runs, RUSAGE_SELF, [&] { pass = FullPass(*ops); });
    const Best ps = BestOf(runs, RUSAGE_CHILDREN, [&] { psLines = RunPs(); });

    if (starter > 0) {
        ::kill(-starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
    }

    std::printf("helpers: %zu, best of %d runs\n", started, runs);
    std::printf(
        "full pass: %8.1f ms, CPU %8.1f ms (%zu processes, %zu with image path, %zu failures)\n",
        ours.wall * 1000, ours.cpu * 1000, pass.processes, pass.withPath, pass.failures);
    std::printf("ps:        %8.1f ms, CPU %8.1f ms (%zu lines)\n", ps.wall * 1000, ps.cpu * 1000,
                psLines);
    std::printf("ratio (ps / full pass): %.2f, by CPU time %.2f\n", ps.wall / ours.wall,
                ps.cpu / ours.cpu);
    return 0;
}
