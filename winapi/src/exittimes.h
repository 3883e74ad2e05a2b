#pragma once

// When recent processes ended, per process (pid and start time), as FILETIME in the base of
// the creation times (ProcFs::BootNsToFileTime), for GetProcessTimes: from the kernel's
// process-event connector, and from the reaper for the layer's own children. The latest
// exits only, bounded.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace WinApi::ExitTimes {

// The connector told that the leader of the process (pid, startTicks) ended at `fileTime`.
// Threads that outlive their leader are told of by NoteThreadExit until another process takes
// the pid.
void NoteExit(pid_t pid, std::uint64_t startTicks, std::uint64_t fileTime);
// The connector told that a thread of the thread group `pid` ended at `fileTime`: a process
// ends with its last thread.
void NoteThreadExit(pid_t pid, std::uint64_t fileTime);
// The connector told of a new process of pid: later threads of pid are its own.
void NoteNewProcess(pid_t pid);
// The layer reaped its child (pid, startTicks) at `fileTime`; kept only when nothing more
// exact was told.
void NoteReaped(pid_t pid, std::uint64_t startTicks, std::uint64_t fileTime);
// When the process ended; nothing when that is not known.
std::optional<std::uint64_t> ExitTimeOf(pid_t pid, std::uint64_t startTicks);

}  // namespace WinApi::ExitTimes
