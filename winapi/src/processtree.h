#pragma once

// The layer's "taskkill": ending a process, optionally with every process below it. One
// implementation for every path that runs the command (CreateProcessW, _wsystem).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace WinApi {

struct TaskKillRequest {
    pid_t pid = 0;
    bool force = false;  // /F: SIGKILL, else SIGTERM
    bool tree = false;   // /T: the descendants too
};

// The arguments after the program name ("/F", "/T", "/PID n", any case); nothing when
// they are not a taskkill the layer runs.
std::optional<TaskKillRequest> ParseTaskKill(const std::vector<std::string>& args);

// Exit codes of taskkill.
constexpr int kTaskKillDone = 0;
constexpr int kTaskKillRefused = 1;     // pid 0, the caller or one of its ancestors
constexpr int kTaskKillNotFound = 128;  // no process has the id

// Runs the request, bounded in time. With `tree`, the process and its descendants are
// stopped first (so none can start another or be re-parented away), then ended deepest
// first; no process is left stopped. The calling process, its ancestors and its own
// descendants are never touched.
int RunTaskKill(const TaskKillRequest& request);

}  // namespace WinApi
