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

struct TaskKillRequest {
    pid_t pid = 0;
    bool force = false;  // /F: SIGKILL, else SIGTERM
    bool tree = false;   // /T: the descendants too
    // The start time the pid stands for: that of the process handle the issuing thread
    // used last on this pid while it is open (see PinProcess); nothing for any process.
    std::optional<std::uint64_t> startTicks;
};

// The arguments after the program name ("/F", "/T", "/PID n", any case); nothing when
// they are not a taskkill the layer runs. Called on the thread that issues the command.
std::optional<TaskKillRequest> ParseTaskKill(const std::vector<std::string>& args);

// Processes no path of the layer ends: pid 0 and 1, the calling process, its ancestors
// and kernel threads. `stat` is a reading of the process that found it running.
bool IsProtectedProcess(pid_t pid, const ProcFs::Stat& stat);

// Exit codes of taskkill.
constexpr int kTaskKillDone = 0;
constexpr int kTaskKillRefused = 1;     // a protected process (IsProtectedProcess)
constexpr int kTaskKillNotFound = 128;  // no process has the id

// Runs the request, bounded in time. With `tree`, the process and its descendants are
// stopped first (so none can start another or be re-parented away), then ended deepest
// first; no process is left stopped. Protected processes and the caller's own
// descendants are never touched.
int RunTaskKill(const TaskKillRequest& request);

}  // namespace WinApi
