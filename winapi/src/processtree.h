#pragma once

// The layer's "taskkill": ending a process, optionally with every process below it. One
// implementation for every path that runs the command (CreateProcessW, _wsystem).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "procfs.h"

namespace WinApi {

// A process to end: the pid, and the start time the pid stands for: that of the process
// handle the issuing thread used last on this pid while it is open (see PinProcess);
// nothing for any process.
struct TaskKillRoot {
    pid_t pid = 0;
    std::optional<std::uint64_t> startTicks;
};

struct TaskKillRequest {
    std::vector<TaskKillRoot> roots;  // one per /PID, in order
    bool force = false;               // /F: SIGKILL, else SIGTERM
    bool tree = false;                // /T: the descendants too
};

// The arguments after the program name ("/F", "/T", one or more "/PID n", any case);
// nothing when they are not a taskkill the layer runs. Called on the thread that issues the
// command.
std::optional<TaskKillRequest> ParseTaskKill(const std::vector<std::string>& args);

// Processes no path of the layer ends: pid 0 and 1, the calling process, its ancestors
// and kernel threads. `stat` is a reading of the process that found it running.
bool IsProtectedProcess(pid_t pid, const ProcFs::Stat& stat);

// Exit codes of taskkill.
constexpr int kTaskKillDone = 0;
constexpr int kTaskKillRefused = 1;     // a protected process (IsProtectedProcess)
constexpr int kTaskKillNotFound = 128;  // no process has the id

// Runs the request, bounded in time. With `tree`, every root and all their descendants are
// stopped first, together, within one bound (so none can start another or be re-parented
// away), then ended deepest first; no process is left stopped. Protected processes and the
// caller's own descendants are never touched. Each root is judged alone: refused, not found
// (also when its pid now names a process of another start time), or ended with the others.
// Returns kTaskKillRefused when any root was refused, else kTaskKillNotFound when any was
// not found, else kTaskKillDone.
int RunTaskKill(const TaskKillRequest& request);

}  // namespace WinApi
