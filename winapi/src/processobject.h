#pragma once

// The object behind a process handle, shared by process opening, creation and waits.
// A handle is a pidfd plus the process's start time, so it names one process even
// after its pid is reused.

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "winapi/handles.h"

namespace WinApi {

class ProcessObject : public WaitableObject {
public:
    ProcessObject(pid_t pid, int pidfd, std::uint64_t startTicks, DWORD access);
    ~ProcessObject() override;
    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;

    HandleKind Kind() const override { return HandleKind::Process; }
    // A pidfd polls readable once the process has ended.
    int WaitDescriptor() const override { return pidfd; }

    const pid_t pid;
    const int pidfd;
    const std::uint64_t startTicks;  // field 22 of /proc/<pid>/stat
    const DWORD access;
};

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat),
// or nothing when the process does not exist or its stat cannot be read.
std::optional<std::uint64_t> ReadProcessStartTicks(pid_t pid);

// Exit codes of the layer's own children, kept by the reaper so that
// GetExitCodeProcess answers after the child is gone.
void RememberChildExit(pid_t pid, std::uint64_t startTicks, DWORD exitCode);
std::optional<DWORD> ChildExitCode(pid_t pid, std::uint64_t startTicks);

}  // namespace WinApi
