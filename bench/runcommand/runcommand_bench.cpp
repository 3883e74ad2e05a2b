// Cost of one command run: "true" through the run (defaults: output capture, job,
// time-out) against posix_spawn of /bin/sh -c true; prints both means and the ratio.
// Usage: bench_runcommand [runs, default 300]

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "framework/windows/runcommand/runcommand.h"

// Declared so that posix_spawn hands the child shell this process's environment, which includes
// the QEL_WINAPI_STATE value set below.
extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

// Times all runs as one interval and divides by the run count, so the result is a mean per call.
// For example, 300 calls in 0.9 s give 3000 us.
template <typename F>
double MeanMicroseconds(int runs, F&& f) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
    // mkdtemp rewrites the trailing XXXXXX in place, so after the call the string's own buffer
    // holds the name of the directory it created.
    std::string state = (std::filesystem::temp_directory_path() / "qel-run-bench-XXXXXX").string();
    if (::mkdtemp(state.data()) == nullptr) return 1;
    ::setenv("QEL_WINAPI_STATE", state.c_str(), 1);

    Framework::HostFileWin::WinFileOps fileOps;
    const Framework::HostProcess::ScriptIdentifiers ids{"qel_cmd_custom_command",
                                                        "qel_cmd_custom_command_SCRIPT"};
    Framework::HostProcess::CustomCommandSpec spec;
    spec.command = "true";
    // Each call builds a fresh result record, so output captured by one run is not carried into
    // the next.
    auto run = [&] {
        Framework::HostProcess::CommandExecutionResult result;
        Framework::HostProcessWin::RunCommandWithFileOps(fileOps, spec, ids, result);
    };
    auto spawn = [] {
        char sh[] = "/bin/sh", c[] = "-c", text[] = "true";
        char* args[] = {sh, c, text, nullptr};
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ) != 0) std::abort();
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    // Each path runs once untimed, so first-call costs stay out of both means.
    run();  // warm-up: the layer's reaper and caches
    spawn();
    const double spawned = MeanMicroseconds(runs, spawn);
    const double ran = MeanMicroseconds(runs, run);
    std::printf("runs: %d\n", runs);
    std::printf("posix_spawn /bin/sh -c true: %.1f us mean\n", spawned);
    std::printf("RunCommand true:             %.1f us mean\n", ran);
    // A value above 1 means the layer costs more than a bare spawn. For example, 1200 us against
    // 600 us prints 2.00x.
    std::printf("ratio: %.2fx (goal: at most 2x)\n", ran / spawned);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing, and the exit status stays 0.
    std::filesystem::remove_all(state, ec);
    return 0;
}
