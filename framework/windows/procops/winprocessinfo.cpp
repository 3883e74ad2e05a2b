/*
 * Opens and closes the process handles held by WinProcessInfo. The one-argument OpenProcessInfo
 * opens a process by id, retries with narrower rights, and records the error when both attempts
 * fail. The two-argument form adds a creation-time check, so that an id reused by a later process
 * yields an info of an ended process instead of a handle to the wrong one.
 */
#include "framework/windows/procops/winprocessinfo.h"

#include <stdexcept>

#include "framework/windows/procops/processcommandlines.h"
#include "winapi/processes.h"

using namespace WinApi;

namespace Framework::HostProcessWin {

namespace {

// Null means nothing was opened, and the all-ones value is the current-process pseudo-handle;
// neither may be closed.
bool IsClosable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

WinProcessInfo::~WinProcessInfo() {
    if (IsClosable(openedHandle)) CloseHandle(openedHandle);
    if (IsClosable(suppliedHandle)) CloseHandle(suppliedHandle);
}

// Counts the pseudo-handle as a handle, so the info for id -1 has one.
bool WinProcessInfo::HasProcessHandle() const {
    return openedHandle != nullptr || suppliedHandle != nullptr;
}

std::unique_ptr<WinProcessInfo> OpenProcessInfo(std::int64_t pid) {
    auto info = std::make_unique<WinProcessInfo>(pid);
    // Id 0 yields an info with no handle and an openError of 0.
    if (pid == 0) return info;
    if (pid == -1) {
        info->openedHandle = GetCurrentProcess();
        return info;
    }
    // SYNCHRONIZE as well: the exit test waits on the handle.
    const auto id = static_cast<DWORD>(static_cast<std::uint64_t>(pid) & 0xFFFFFFFFu);
    HANDLE handle =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, id);
    // Without PROCESS_VM_READ a later path read may fail, but times and the exit wait still work.
    // openError keeps only the second attempt's error.
    if (handle == nullptr) {
        handle = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, id);
        if (handle == nullptr) info->openError = GetLastError();
    }
    info->openedHandle = handle;
    return info;
}

std::unique_ptr<WinProcessInfo> OpenProcessInfo(std::int64_t pid,
                                                std::optional<std::int64_t> createdMicros) {
    if (pid <= 0) return OpenProcessInfo(pid);
    std::unique_ptr<WinProcessInfo> info;
    // An open that fails is returned as it is, with its own error. Only a handle whose creation
    // time differs, or cannot be read, turns the result into an ended info, and the opened handle
    // is then closed as info is destroyed.
    if (createdMicros) {
        info = OpenProcessInfo(pid);
        // The handle keeps its process: once that is the one created then, it stays so.
        if (!info->HasProcessHandle() || CreationMicroseconds(*info) == createdMicros) return info;
    }
    auto ended = std::make_unique<WinProcessInfo>(pid);
    ended->openError = ERROR_INVALID_PARAMETER;
    return ended;
}

HANDLE GetProcessHandle(const Framework::HostProcess::IProcessPlatformInfo& info) {
    const auto* win = dynamic_cast<const WinProcessInfo*>(&info);
    if (win == nullptr || !win->HasProcessHandle()) {
        throw std::runtime_error("Process handle is not present.");
    }
    return win->Handle();
}

}  // namespace Framework::HostProcessWin
