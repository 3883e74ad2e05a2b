#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "framework/process/iprocopsinterface.h"
#include "winapi/base.h"

namespace Framework::HostProcessWin {

// An open process: the handle OpenProcessInfo opened, or one a caller supplied.
// Operations use the opened handle when there is one, else the supplied one.
class WinProcessInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    explicit WinProcessInfo(std::int64_t pid) : processId(pid) {}
    // Closes the opened handle, then the supplied one; never the all-ones pseudo-handle.
    ~WinProcessInfo() override;
    WinProcessInfo(const WinProcessInfo&) = delete;
    WinProcessInfo& operator=(const WinProcessInfo&) = delete;

    bool HasProcessHandle() const override;
    WinApi::HANDLE Handle() const {
        return openedHandle != nullptr ? openedHandle : suppliedHandle;
    }

    std::int64_t processId;
    WinApi::DWORD openError = 0;  // error of the failed open, 0 when nothing failed
    WinApi::HANDLE suppliedHandle = nullptr;
    WinApi::HANDLE openedHandle = nullptr;
};

// Never throws: a failed open leaves no handle and keeps the error. Id 0 opens nothing;
// id -1 is the agent's own process.
std::unique_ptr<WinProcessInfo> OpenProcessInfo(std::int64_t pid);

// Opens the process with this id only when it is the one created at `createdMicros`
// (microseconds since 1970 UTC, compared exactly with its handle's creation time as
// CreationMicroseconds reads it). Otherwise, and without a creation time, the process it
// names has ended, also when a later process holds its id: the info is that of an ended
// process (no handle, ERROR_INVALID_PARAMETER), so nothing reaches the later one.
std::unique_ptr<WinProcessInfo> OpenProcessInfo(std::int64_t pid,
                                                std::optional<std::int64_t> createdMicros);

// The handle of an open process; throws "Process handle is not present." without one.
WinApi::HANDLE GetProcessHandle(const Framework::HostProcess::IProcessPlatformInfo& info);

}  // namespace Framework::HostProcessWin
