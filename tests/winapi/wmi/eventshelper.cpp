// Runs the process-event runner in situations a test process cannot be put in.
// Usage: qel-winapi-events-helper exit ROOT   subscribe with a source root set, then end the
//                                            process while the runner still polls
//        qel-winapi-events-helper namespace  (inside a pid namespace of its own) every
//                                            creation reported is of a child started here
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/winapi/testutil/pidsink.h"
#include "winapi/src/wmi_engine.h"

extern char** environ;

using namespace WinApi;

namespace {

using TestUtil::PidSink;

constexpr const char* kCreation =
    "SELECT * FROM __InstanceCreationEvent WITHIN 0.1 WHERE TargetInstance ISA 'Win32_Process'";
constexpr const char* kDeletion =
    "SELECT * FROM __InstanceDeletionEvent WITHIN 0.1 WHERE TargetInstance ISA 'Win32_Process'";

// After every static object is destroyed, the runner keeps polling for a while.
void LingerAtExit() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Before any static object of the program is made, so it runs after they are all destroyed.
__attribute__((constructor(101))) void RegisterLinger() {
    if (std::getenv("QEL_EVENTS_HELPER_LINGER") != nullptr) std::atexit(LingerAtExit);
}

int ExitWithRoot(const std::string& root) {
    Wmi::SetSourceRoot(root);
    if (FAILED(Wmi::SubscribeEvents(kCreation, new PidSink))) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;  // the runner is still running
}

int Namespace() {
    PidSink creations, deletions;
    if (FAILED(Wmi::SubscribeEvents(kCreation, &creations)) ||
        FAILED(Wmi::SubscribeEvents(kDeletion, &deletions)))
        return 3;
    const std::string kind = Wmi::ActiveEventSourceKind();
    std::set<LONG> children;
    int code = 0;
    for (int i = 0; i < 3 && code == 0; ++i) {
        // Lives until its standard input closes, so the poll sees it too.
        int gate[2];
        if (pipe(gate) != 0) return 4;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
        posix_spawn_file_actions_addclose(&actions, gate[1]);
        char program[] = "/bin/sh";
        char option[] = "-c";
        char script[] = "read line";
        char* argv[] = {program, option, script, nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(gate[0]);
        if (spawned != 0) return 4;
        children.insert(pid);
        if (!creations.WaitFor(pid)) code = 5;
        close(gate[1]);
        waitpid(pid, nullptr, 0);
        if (code == 0 && !deletions.WaitFor(pid)) code = 6;
        if (code != 0) std::printf("pid %d not reported (source %s)\n", pid, kind.c_str());
    }
    Wmi::CancelEvents(&creations);
    Wmi::CancelEvents(&deletions);
    std::lock_guard lock(creations.mutex);
    for (const auto& [pid, at] : creations.seen) {
        if (code == 0 && children.count(pid) == 0) {
            std::printf("creation of %d, no process of this namespace (source %s)\n", pid,
                        kind.c_str());
            code = 7;
        }
    }
    if (code == 0) std::printf("source %s\n", kind.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc == 3) return ExitWithRoot(argv[2]);
    if (mode == "namespace") return Namespace();
    return 2;
}
