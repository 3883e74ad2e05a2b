#pragma once

// Ending a process, optionally with every process below it, for the layer's "taskkill".

#include <sys/types.h>

namespace WinApi {

// With `tree`, the process and its descendants are stopped first (so none can start
// another or be re-parented away), then killed deepest first. `force` kills with
// SIGKILL, else asks with SIGTERM. The calling process and its descendants are left
// alone. False when no process has the id.
bool KillProcessTree(pid_t root, bool tree, bool force);

}  // namespace WinApi
