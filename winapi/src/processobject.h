#pragma once

// The object behind a process handle, shared by process opening, creation and waits.
// A handle is a pidfd plus the process's start time, so it names one process even
// after its pid is reused.

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "procfs.h"
#include "winapi/handles.h"

namespace WinApi {

// The figures of /proc/<pid>/status the process queries use (kB for the Vm lines).
struct StatusFigures {
    std::optional<std::uint64_t> rssKb;
    std::optional<std::uint64_t> peakRssKb;
    std::optional<std::uint64_t> dataKb;
    std::optional<std::uint64_t> stackKb;
    std::optional<std::uint64_t> effectiveUid;
};

StatusFigures ParseStatusFigures(std::string_view status);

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

    // Figures read for this handle, kept for a moment so that the queries one pass makes of
    // a process (times, memory, owner) read each file once. Times are CLOCK_MONOTONIC ns.
    struct RecentFigures {
        std::int64_t statAt = std::numeric_limits<std::int64_t>::min();
        std::int64_t statusAt = std::numeric_limits<std::int64_t>::min();
        std::optional<ProcFs::Stat> stat;
        std::optional<StatusFigures> status;
    };
    std::mutex recentMutex;
    RecentFigures recent;
};

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat),
// or nothing when the process does not exist or its stat cannot be read.
std::optional<std::uint64_t> ReadProcessStartTicks(pid_t pid);
// As above, also handing back the text of the stat read.
std::optional<std::uint64_t> ReadProcessStartTicks(pid_t pid, std::string& statText);

// Exit codes of the layer's own children, kept by the reaper so that
// GetExitCodeProcess answers after the child is gone.
void RememberChildExit(pid_t pid, std::uint64_t startTicks, DWORD exitCode);
std::optional<DWORD> ChildExitCode(pid_t pid, std::uint64_t startTicks);

}  // namespace WinApi
