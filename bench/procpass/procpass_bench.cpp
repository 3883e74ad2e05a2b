// The full process pass of dumps and process control (snapshot, then path, times, memory
// and owner of every process) against ps listing the same figures, on a host with extra
// helper processes. Prints both times and the ratio.
// Usage: bench_procpass [helper processes, default 2000] [runs, default 5]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/windows/procops/winprocops.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

template <typename F>
double BestSeconds(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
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

std::size_t RunPs() {
    std::size_t lines = 0;
    FILE* pipe = ::popen("ps -e -o pid,ppid,user,rss,lstart,args", "r");
    if (pipe == nullptr) return 0;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    ::pclose(pipe);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const int helpers = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

    std::vector<pid_t> pids;
    char sleepArg[] = "sleep";
    char seconds[] = "3600";
    char* args[] = {sleepArg, seconds, nullptr};
    for (int i = 0; i < helpers; ++i) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) != 0) break;
        pids.push_back(pid);
    }

    auto ops = Framework::HostProcessWin::MakeProcOps();
    PassResult pass;
    std::size_t psLines = 0;
    FullPass(*ops);  // warm caches for both
    RunPs();
    const double oursSeconds = BestSeconds(runs, [&] { pass = FullPass(*ops); });
    const double psSeconds = BestSeconds(runs, [&] { psLines = RunPs(); });

    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);

    std::printf("helpers: %zu, best of %d runs\n", pids.size(), runs);
    std::printf("full pass: %8.1f ms (%zu processes, %zu with image path, %zu failures)\n",
                oursSeconds * 1000, pass.processes, pass.withPath, pass.failures);
    std::printf("ps:        %8.1f ms (%zu lines)\n", psSeconds * 1000, psLines);
    std::printf("ratio (ps / full pass): %.2f\n", psSeconds / oursSeconds);
    return 0;
}
