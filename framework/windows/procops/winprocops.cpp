/*
 * Implements the process operations on Windows. GetRunningProcesses walks a Toolhelp snapshot,
 * opens each process through OpenProcessInfo to read its path and creation time, and then lets
 * ReadProcessCommandLines join the WMI data by id and by that time. Most queries come in pairs:
 * the pid form opens a fresh WinProcessInfo for one call and closes it on return, while the ByInfo
 * form works on a handle the caller holds, so it keeps naming the same process even after its id
 * is reused. Killing duplicates a terminate handle for each process, can run one taskkill tree
 * command, then terminates through those handles; opening an image checks a recorded file identity
 * before a file at a path is used.
 */
#include "framework/windows/procops/winprocops.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "framework/windows/ntpath/ntpath.h"
#include "framework/windows/procops/processcommandlines.h"
#include "framework/windows/runcommand/runcommand.h"
#include "framework/windows/winutils/winutils.h"
#include "winapi/filehandles.h"
#include "winapi/files.h"
#include "winapi/handles.h"
#include "winapi/modules.h"
#include "winapi/processes.h"

using namespace WinApi;
using Framework::HostProcess::IProcessPlatformInfo;
using Framework::HostProcess::ProcessIoCounters;
using Framework::HostProcess::ProcessMemoryCounters;
using Framework::HostProcess::ProcessStats;
using Framework::HostProcess::ProcessTimes;
using Framework::HostProcess::RunningProcessEntry;
using Framework::HostProcess::RunningProcessMap;
using Framework::WinUtils::WideToUtf8;

namespace Framework::HostProcessWin {

namespace {

// Initial size and growth step, in WCHARs, of the module path buffers.
constexpr DWORD kBufferStep = 260;
// FILETIME values count 100 ns ticks: dividing by 10000 gives milliseconds and dividing by
// 10000000 gives seconds. kSecondsFrom1601To1970 moves a count of seconds from the 1601 origin to
// 1970.
constexpr std::uint64_t k100nsPerMs = 10000;
constexpr std::uint64_t k100nsPerSecond = 10000000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;

// Formats a Win32 error code as decimal text for exception messages.
std::string Code(DWORD code) {
    return std::to_string(code);
}

// Closes a kernel handle on every path.
class HandleCloser {
public:
    // Takes ownership of the handle; null and INVALID_HANDLE_VALUE are accepted and are never
    // closed.
    explicit HandleCloser(HANDLE handle) : m_handle(handle) {}
    ~HandleCloser() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    HANDLE m_handle;
};

// Joins a FILETIME's two 32-bit halves into one tick count.
std::uint64_t Value(const FILETIME& time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// Keeps the low 32 bits of an id, so -1 becomes 4294967295.
DWORD LowId(std::int64_t pid) {
    return static_cast<DWORD>(static_cast<std::uint64_t>(pid) & 0xFFFFFFFFu);
}

// Any info that is not a WinProcessInfo is reported with the same message as a missing handle.
const WinProcessInfo& AsWinInfo(const IProcessPlatformInfo& info) {
    const auto* win = dynamic_cast<const WinProcessInfo*>(&info);
    if (win == nullptr) throw std::runtime_error("Process handle is not present.");
    return *win;
}

// Kernel and user times come out in milliseconds and the creation time in seconds since 1970; a
// creation FILETIME of zero is reported as -1. For example, 116444736000000000 ticks is
// 11644473600 seconds, which maps to 0.
ProcessTimes ReadCpuTimes(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        throw std::runtime_error("Failed to fetch process level CPU statistics. Error Code: " +
                                 Code(GetLastError()));
    }
    ProcessTimes times;
    times.kernelTime = Value(kernel) / k100nsPerMs;
    times.userTime = Value(user) / k100nsPerMs;
    const std::uint64_t creation = Value(created);
    times.creationTime = creation == 0 ? -1
                                       : static_cast<std::int64_t>(creation / k100nsPerSecond) -
                                             kSecondsFrom1601To1970;
    return times;
}

// PROCESS_MEMORY_COUNTERS has no private-byte fields, so both private counts are reported as 0.
ProcessMemoryCounters ReadMemory(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) {
        throw std::runtime_error("Failed to get process level memory statistics. Error Code: " +
                                 Code(GetLastError()));
    }
    ProcessMemoryCounters memory;
    memory.workingSet = counters.WorkingSetSize;
    memory.peakWorkingSet = counters.PeakWorkingSetSize;
    memory.privateBytes = 0;
    memory.peakPrivateBytes = 0;
    memory.pageFaultCount = counters.PageFaultCount;
    memory.pagefileUsage = counters.PagefileUsage;
    memory.peakPagefileUsage = counters.PeakPagefileUsage;
    return memory;
}

ProcessIoCounters ReadIo(HANDLE process) {
    IO_COUNTERS counters{};
    if (!GetProcessIoCounters(process, &counters)) {
        throw std::runtime_error("Failed to get process level IO statistics. Error Code: " +
                                 Code(GetLastError()));
    }
    ProcessIoCounters io;
    io.readOperations = counters.ReadOperationCount;
    io.writeOperations = counters.WriteOperationCount;
    io.otherOperations = counters.OtherOperationCount;
    io.readBytes = counters.ReadTransferCount;
    io.writeBytes = counters.WriteTransferCount;
    io.otherBytes = counters.OtherTransferCount;
    return io;
}

// Whether the process of the handle still runs; throws when that cannot be told.
bool IsRunning(HANDLE process) {
    // A zero time-out only polls the handle. The handle needs SYNCHRONIZE access, which
    // OpenProcessInfo requests and OpenForKill includes in its duplicate. Any other result,
    // WAIT_FAILED included, throws.
    switch (WaitForSingleObject(process, 0)) {
        case WAIT_OBJECT_0:
            return false;
        case WAIT_TIMEOUT:
            return true;
        default:
            throw std::runtime_error(
                "Failed to get exit code for the process. Cannot check if the process has exited. "
                "Reason: " +
                Code(GetLastError()));
    }
}

std::uint32_t ReadHandleCount(HANDLE process) {
    DWORD count = 0;
    if (!GetProcessHandleCount(process, &count)) {
        throw std::runtime_error("Failed to get process handles count. Error Code: " +
                                 Code(GetLastError()));
    }
    return count;
}

// A process snapshot, closed on every path.
class ProcessSnapshot {
public:
    // The constructor throws on failure, so the destructor only ever closes a valid snapshot.
    ProcessSnapshot() : m_handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {
        if (m_handle == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("Failed to create process snapshot. Reason : " +
                                     Code(GetLastError()));
        }
    }
    ~ProcessSnapshot() { CloseHandle(m_handle); }
    ProcessSnapshot(const ProcessSnapshot&) = delete;
    ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

}  // namespace

// GetModuleFileNameExW returns the number of characters copied, without the terminator. A count
// that reaches the buffer size may be a truncated path, so the buffer grows by 260 characters
// (260, 520, ...) and the call repeats until the count is smaller. A count of zero throws with the
// error code. The result is normalized as a file path, not as a command line.
std::u16string GetProcessPathByHandle(const Framework::HostFileWin::WinFileOps& fileOps,
                                      HANDLE process) {
    std::vector<WCHAR> buffer(kBufferStep);
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameExW(process, nullptr, buffer.data(),
                                      static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::runtime_error("Failed to fetch module path. Code: " + Code(GetLastError()));
        }
        if (length < buffer.size()) break;
        buffer.resize(buffer.size() + kBufferStep);
    }
    return Framework::HostFileWin::NormalizeNtPath(fileOps, std::u16string(buffer.data(), length),
                                                   false);
}

// One WinFileOps is built on first use and shared by every call through this overload.
std::u16string GetProcessPathByHandle(HANDLE process) {
    static const Framework::HostFileWin::WinFileOps fileOps;
    return GetProcessPathByHandle(fileOps, process);
}

// Returns nothing when the identity cannot be read, and does not report the error.
std::optional<Framework::HostProcess::ImageFileId> GetProcessImageFileIdByHandle(HANDLE process) {
    ULONGLONG volume = 0;
    ULONGLONG file = 0;
    ULONGLONG start = 0;
    ULONGLONG stamp = 0;
    if (!GetProcessImageFileId(process, &volume, &file, &start, &stamp)) return std::nullopt;
    return Framework::HostProcess::ImageFileId{volume, file, start, stamp};
}

std::shared_ptr<Framework::HostProcess::IProcOpsInterface> MakeProcOps() {
    return std::make_shared<WinProcOps>();
}

// Runs the command with this object's file operations.
void WinProcOps::RunCommand(const Framework::HostProcess::CustomCommandSpec& spec,
                            const Framework::HostProcess::ScriptIdentifiers& identifiers,
                            Framework::HostProcess::CommandExecutionResult& result) {
    RunCommandWithFileOps(m_fileOps, spec, identifiers, result);
}

// Map entries whose pid matches a snapshot entry are replaced, and all others are kept. With
// skipPaths no process is opened, so no entry gets a path, a handle or a creation time, and the
// WMI step then matches none of them.
void WinProcOps::GetRunningProcesses(RunningProcessMap& processes, bool skipPaths) {
    // Taken right after each open, from the reading the open stood on.
    ProcessCreationTimes creationTimes;
    ProcessSnapshot snapshot;
    // dwSize must be set before the first call, or the snapshot functions reject the structure.
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.Get(), &entry)) {
        throw std::runtime_error("Failed to get first process. Reason: " + Code(GetLastError()));
    }
    for (;;) {
        auto process = std::make_unique<RunningProcessEntry>();
        process->pid = entry.th32ProcessID;
        // The entry with id 0 keeps the default parent id.
        if (process->pid != 0) process->parentPid = entry.th32ParentProcessID;
        if (!skipPaths) {
            // An info is opened for each listed id, 0 included, which gets no handle. It is stored
            // on the entry even without a handle, so its openError is kept.
            std::shared_ptr<WinProcessInfo> info = OpenProcessInfo(process->pid);
            if (info->HasProcessHandle()) {
                // The time is read from the same handle the entry keeps, so it belongs to that
                // process even if the id is later reused. If it cannot be read, the id is left out
                // of the list, and StoreCommandLines then reads the time from the entry's handle
                // instead.
                if (auto created = CreationMicroseconds(*info)) {
                    creationTimes[process->pid] = *created;
                }
                // A path that cannot be read, or that normalizes to empty, leaves room for the
                // snapshot's executable name below.
                try {
                    const std::string path =
                        WideToUtf8(GetProcessPathByHandle(m_fileOps, info->Handle()));
                    if (!path.empty()) {
                        process->path = path;
                        process->pathFound = true;
                    }
                } catch (const std::exception&) {
                }
            }
            // The snapshot gives only the executable's name; forward slashes become backslashes to
            // match normalized paths.
            if (process->path.empty()) {
                std::u16string name(entry.szExeFile);
                for (auto& c : name) {
                    if (c == u'/') c = u'\\';
                }
                process->path = WideToUtf8(name);
            }
            process->processInfo = std::move(info);
        }
        const std::int64_t pid = process->pid;
        processes[pid] = std::move(process);
        // Process32NextW fails with ERROR_NO_MORE_FILES at the end of the list. Any other error
        // throws, with the entries read so far already in the map.
        if (!Process32NextW(snapshot.Get(), &entry)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) break;
            throw std::runtime_error(
                "Failed to collect running process data. Process32Next failed. Reason: " +
                Code(error));
        }
    }
    // Runs after the loop, so every entry exists before the WMI rows are joined to them.
    ReadProcessCommandLines(processes, creationTimes);
}

// Any non-negative id passes, whether or not a process has it.
bool WinProcOps::IsValidProcessId(std::int64_t pid) {
    return pid >= 0;
}

std::uint64_t WinProcOps::CurrentThreadId() {
    return GetCurrentThreadId();
}

std::int64_t WinProcOps::CurrentProcessId() {
    return GetCurrentProcessId();
}

// GetModuleFileNameW returns the full buffer size when it truncates, so only a shorter count ends
// the loop.
std::string WinProcOps::GetCurrentProcessPath() {
    std::vector<WCHAR> buffer(kBufferStep);
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::runtime_error("Failed to get current process path. Code: " +
                                     Code(GetLastError()));
        }
        if (length != buffer.size()) break;
        buffer.resize(buffer.size() + kBufferStep);
    }
    return WideToUtf8(Framework::HostFileWin::NormalizeNtPath(
        m_fileOps, std::u16string(buffer.data(), length), false));
}

std::string WinProcOps::GetProcessPathByInfo(const IProcessPlatformInfo& info) {
    return WideToUtf8(GetProcessPathByHandle(m_fileOps, GetProcessHandle(info)));
}

// Ids 0 and 4 get fixed names with isPath set to false and are never opened. Any other id is
// opened for this call only, and without a handle GetProcessHandle throws.
std::string WinProcOps::GetProcessPath(std::int64_t pid, bool& isPath) {
    isPath = true;
    if (pid == 0) {
        isPath = false;
        return "[SYSTEM PROCESS]";
    }
    if (pid == 4) {
        isPath = false;
        return "SYSTEM";
    }
    // The info closes its handle when this function returns.
    const auto info = OpenProcessInfo(pid);
    return GetProcessPathByInfo(*info);
}

ProcessTimes WinProcOps::GetProcessCpuTimesByInfo(const IProcessPlatformInfo& info) {
    return ReadCpuTimes(GetProcessHandle(info));
}

// The temporary info lives until the end of the full expression, so its handle stays open for the
// whole read.
ProcessTimes WinProcOps::GetProcessCpuTimes(std::int64_t pid) {
    return GetProcessCpuTimesByInfo(*OpenProcessInfo(pid));
}

ProcessMemoryCounters WinProcOps::GetProcessMemoryByInfo(const IProcessPlatformInfo& info) {
    return ReadMemory(GetProcessHandle(info));
}

ProcessMemoryCounters WinProcOps::GetProcessMemory(std::int64_t pid) {
    return GetProcessMemoryByInfo(*OpenProcessInfo(pid));
}

ProcessIoCounters WinProcOps::GetProcessIoByInfo(const IProcessPlatformInfo& info) {
    return ReadIo(GetProcessHandle(info));
}

ProcessIoCounters WinProcOps::GetProcessIo(std::int64_t pid) {
    return GetProcessIoByInfo(*OpenProcessInfo(pid));
}

Framework::Platfrom::UserInfo WinProcOps::GetProcessOwnerByInfo(const IProcessPlatformInfo& info) {
    HANDLE process = GetProcessHandle(info);
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        throw std::runtime_error(
            "Proces token could not be opened while fetching process owner. Error Code: " +
            Code(GetLastError()));
    }
    // The token is closed on every exit below, exceptions included.
    HandleCloser closer(token);
    // This first call only measures: with no buffer it fails with ERROR_INSUFFICIENT_BUFFER and
    // sets size. Any other error throws.
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            throw std::runtime_error(
                "Token information could not be fetched while fetching process owner. Error "
                "Code: " +
                Code(error));
        }
    }
    // Whole 64-bit units keep the record's pointer aligned.
    std::vector<std::uint64_t> buffer((std::size_t{size} + 7) / 8 + 1, 0);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        throw std::runtime_error("Failed get user SID while fetching process owner. Error Code: " +
                                 Code(GetLastError()));
    }
    // A 44-byte record gets (44 + 7) / 8 + 1 = 7 units, that is 56 bytes. The SID pointer in
    // TOKEN_USER points inside buffer, so buffer must outlive BuildUserInfo's use of it, which it
    // does.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    return Framework::WinUtils::UserInfoToUtf8(Framework::WinUtils::BuildUserInfo(user->User.Sid));
}

Framework::Platfrom::UserInfo WinProcOps::GetProcessOwner(std::int64_t pid) {
    return GetProcessOwnerByInfo(*OpenProcessInfo(pid));
}

std::uint32_t WinProcOps::GetThreadCountByInfo(const IProcessPlatformInfo& info) {
    if (!info.HasProcessHandle()) {
        throw std::runtime_error(
            "Failed to fetch process thread count. Windows platform handles are not present.");
    }
    // The id searched for is the one the info was opened with.
    const std::int64_t pid = AsWinInfo(info).processId;
    HANDLE process = GetProcessHandle(info);
    // The entry is that of the info's process only if it still runs after the walk read it:
    // its id then named it all along.
    const auto ownEntry = [&] {
        if (IsRunning(process)) return true;
        throw std::runtime_error("Procoess with given PID not found.");
    };
    // This first check fails quickly for a process that ended before the snapshot is taken.
    // ownEntry either returns true or throws, so the match test below never moves on past a false.
    ownEntry();
    ProcessSnapshot snapshot;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.Get(), &entry)) {
        throw std::runtime_error("Failed to get first process. Reason: " + Code(GetLastError()));
    }
    for (;;) {
        // The second check runs after this entry was read, which ties cntThreads to the info's own
        // process.
        if (static_cast<std::int64_t>(entry.th32ProcessID) == pid && ownEntry()) {
            return entry.cntThreads;
        }
        if (!Process32NextW(snapshot.Get(), &entry)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES)
                throw std::runtime_error("Procoess with given PID not found.");
            throw std::runtime_error("Failed to get next process information. Reason: " +
                                     Code(error));
        }
    }
}

std::uint32_t WinProcOps::GetThreadCount(std::int64_t pid) {
    return GetThreadCountByInfo(*OpenProcessInfo(pid));
}

std::uint32_t WinProcOps::GetHandleCountByInfo(const IProcessPlatformInfo& info) {
    return ReadHandleCount(GetProcessHandle(info));
}

std::uint32_t WinProcOps::GetHandleCount(std::int64_t pid) {
    return GetHandleCountByInfo(*OpenProcessInfo(pid));
}

// GetProcessHandle throws before any field is touched when the info has no handle. Each group of
// counters is read on its own, and a group that fails is set to null or -1 instead of failing the
// call.
void WinProcOps::GetProcessStatsByInfo(const IProcessPlatformInfo& info, bool withThreadCount,
                                       ProcessStats& stats) {
    HANDLE process = GetProcessHandle(info);
    // Each part that cannot be read is left unset.
    try {
        stats.handleCount = ReadHandleCount(process);
    } catch (const std::exception&) {
        stats.handleCount = -1;
    }
    try {
        stats.io = std::make_unique<ProcessIoCounters>(ReadIo(process));
    } catch (const std::exception&) {
        stats.io.reset();
    }
    try {
        stats.memory = std::make_unique<ProcessMemoryCounters>(ReadMemory(process));
    } catch (const std::exception&) {
        stats.memory.reset();
    }
    try {
        stats.times = std::make_unique<ProcessTimes>(ReadCpuTimes(process));
    } catch (const std::exception&) {
        stats.times.reset();
    }
    if (withThreadCount) {
        // Set to -1 first: if GetThreadCountByInfo throws, the exception leaves the other parts
        // filled and no stale thread count.
        stats.threadCount = -1;
        stats.threadCount = GetThreadCountByInfo(info);
    }
}

void WinProcOps::GetProcessStats(std::int64_t pid, bool withThreadCount, ProcessStats& stats) {
    GetProcessStatsByInfo(*OpenProcessInfo(pid), withThreadCount, stats);
}

bool WinProcOps::HasProcessExitedByInfo(const IProcessPlatformInfo& info) {
    // An info that is not a WinProcessInfo throws on either branch.
    if (!info.HasProcessHandle()) {
        // Without a handle nothing identifies the process, and its id may name another by
        // now: it is not looked up again. One that could not be opened for want of a
        // process with its id had ended.
        const auto& win = AsWinInfo(info);
        if (win.openError == ERROR_INVALID_PARAMETER) return true;
        throw std::runtime_error("Failed to get handle to the process. Error: " +
                                 Code(win.openError));
    }
    // Waiting without a time-out tells whether the process has ended; its exit code
    // cannot, as a process may end with the code STILL_ACTIVE.
    return !IsRunning(GetProcessHandle(info));
}

bool WinProcOps::HasProcessExited(std::int64_t pid) {
    // Id 0 is reported as never exiting, and no process is opened for it.
    if (pid == 0) return false;
    const auto info = OpenProcessInfo(pid);
    if (info->HasProcessHandle()) return HasProcessExitedByInfo(*info);
    // ERROR_INVALID_PARAMETER from an open by id means no process had that id; any other open
    // failure throws.
    if (info->openError == ERROR_INVALID_PARAMETER) return true;
    throw std::runtime_error("Failed to get handle to the process. Error: " +
                             Code(info->openError));
}

namespace {

using Framework::HostProcess::KillOutcome;

// A handle for termination on the very process of the info, never on its id, into `held`;
// throws ProcessEndedError when that process has ended.
void OpenForKill(const IProcessPlatformInfo& info, HANDLE& held) {
    const auto& win = AsWinInfo(info);
    if (!win.HasProcessHandle()) {
        // Nothing identifies the process: its id is never opened again.
        if (win.openError == ERROR_INVALID_PARAMETER) {
            throw Framework::HostProcess::ProcessEndedError("The process had already ended.");
        }
        throw std::runtime_error("Failed to get handle to the process. Error: " +
                                 Code(win.openError));
    }
    // The duplicate asks for PROCESS_TERMINATE and SYNCHRONIZE on the info's own handle, so the
    // kill reaches the process the info opened and not whatever holds its id now.
    if (!DuplicateHandle(GetCurrentProcess(), win.Handle(), GetCurrentProcess(), &held,
                         PROCESS_TERMINATE | SYNCHRONIZE, FALSE, 0)) {
        // Cleared so that the caller's closer does not close whatever value DuplicateHandle left
        // behind.
        held = nullptr;
        throw std::runtime_error("Failed to get handle to the process. Error: " +
                                 Code(GetLastError()));
    }
    // When the process has ended, held stays open and the caller's closer closes it with the
    // others.
    if (!IsRunning(held)) {
        throw Framework::HostProcess::ProcessEndedError("The process had already ended.");
    }
}

// The id of a process info; -1 for one that is none.
std::int64_t IdOf(const IProcessPlatformInfo* info) {
    const auto* win = dynamic_cast<const WinProcessInfo*>(info);
    return win == nullptr ? -1 : win->processId;
}

// The id a command names the process of an info by, as OpenProcessInfo opened it: -1 is
// the agent's own process.
DWORD CommandId(const WinProcessInfo& info) {
    return info.processId == -1 ? GetCurrentProcessId() : LowId(info.processId);
}

// Makes three passes over the infos. The first opens each one for killing and sorts it into
// running, ended or failed. With killTree, one taskkill command then covers every running one.
// Finally each running one is terminated through its own handle. outcomes holds one result for
// each info, in input order.
std::vector<KillOutcome> KillByInfos(const std::vector<const IProcessPlatformInfo*>& infos,
                                     bool killTree) {
    // Outcomes for running infos keep their defaults until the last pass sets them.
    std::vector<KillOutcome> outcomes(infos.size());
    // Held until every kill is done: each keeps its process's id from naming another.
    std::vector<HANDLE> handles(infos.size(), nullptr);
    // Closes every held handle on each exit, including an exception.
    struct Closer {
        std::vector<HANDLE>& handles;
        ~Closer() {
            for (HANDLE handle : handles) {
                if (handle != nullptr) CloseHandle(handle);
            }
        }
    } closer{handles};

    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        try {
            // A null info becomes a Failed outcome, like any other open failure.
            if (infos[i] == nullptr) throw std::runtime_error("Process handle is not present.");
            // OpenForKill fills handles[i] even when it then reports the process as ended, so the
            // closer still releases it.
            OpenForKill(*infos[i], handles[i]);
            running.push_back(i);
        } catch (const Framework::HostProcess::ProcessEndedError& e) {
            outcomes[i] = {KillOutcome::State::Ended, e.what()};
        } catch (const std::exception& e) {
            outcomes[i] = {KillOutcome::State::Failed, e.what()};
        }
    }
    if (killTree && !running.empty()) {
        // A later info of the same id (a process that had ended, whose id this one took)
        // was used last on it: the running one's handle is used again, so the id is its.
        for (const std::size_t i : running) {
            // later points just past this info, so only the infos after it are compared.
            const auto later = infos.begin() + static_cast<std::ptrdiff_t>(i) + 1;
            const auto sameId = [&](const IProcessPlatformInfo* other) {
                return IdOf(other) == IdOf(infos[i]);
            };
            HANDLE again = nullptr;
            if (std::any_of(later, infos.end(), sameId) &&
                DuplicateHandle(GetCurrentProcess(), AsWinInfo(*infos[i]).Handle(),
                                GetCurrentProcess(), &again, SYNCHRONIZE, FALSE, 0)) {
                CloseHandle(again);
            }
        }
        // Issued right after the handles' use, so that each id names its handle's process
        // (an open handle keeps its process's id); one that has ended names none. One
        // command, so that every tree is halted within the one deadline.
        std::u16string command = u"taskkill /F /T";
        // With running ids 10 and 20 the command becomes "taskkill /F /T /PID 10 /PID 20".
        for (const std::size_t i : running) {
            command += u" /PID " + Framework::WinUtils::Utf8ToWide(
                                       std::to_string(CommandId(AsWinInfo(*infos[i]))));
        }
        // Its exit status is not read: the terminate pass below decides each process's outcome.
        _wsystem(command.c_str());
    }
    for (const std::size_t i : running) {
        // Terminates with exit code 0; success marks the outcome Killed.
        if (TerminateProcess(handles[i], 0)) {
            outcomes[i].state = KillOutcome::State::Killed;
            continue;
        }
        const DWORD error = GetLastError();
        // Ended by a tree kill (its own or another's), or meanwhile: killed. Refused while it
        // runs: a failure.
        try {
            // If IsRunning throws here, the handler below records a Failed outcome with its
            // message.
            if (error == ERROR_ACCESS_DENIED && !IsRunning(handles[i])) {
                outcomes[i].state = KillOutcome::State::Killed;
                continue;
            }
            outcomes[i] = {KillOutcome::State::Failed,
                           "Failed to terminate the process. Error: " + Code(error)};
        } catch (const std::exception& e) {
            outcomes[i] = {KillOutcome::State::Failed, e.what()};
        }
    }
    return outcomes;
}

}  // namespace

// Sends one info through the batch path. Ended becomes ProcessEndedError, Failed becomes a
// runtime_error with the outcome's text, and Killed returns normally.
void WinProcOps::KillProcessByInfo(const IProcessPlatformInfo& info, bool killTree) {
    const auto outcome = KillByInfos({&info}, killTree).front();
    if (outcome.state == KillOutcome::State::Ended) {
        throw Framework::HostProcess::ProcessEndedError(outcome.error);
    }
    if (outcome.state == KillOutcome::State::Failed) throw std::runtime_error(outcome.error);
}

std::vector<KillOutcome> WinProcOps::KillProcessesByInfo(
    const std::vector<const IProcessPlatformInfo*>& infos, bool killTree) {
    return KillByInfos(infos, killTree);
}

// Opens by id with PROCESS_TERMINATE only. A missing process (ERROR_INVALID_PARAMETER) is
// tolerated so that the tree command can still run, and any other open failure throws.
void WinProcOps::KillProcess(std::int64_t pid, bool killTree) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, LowId(pid));
    if (process == nullptr) {
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER) {
            throw std::runtime_error("Failed to get handle to the process. Error: " + Code(error));
        }
    }
    HandleCloser closer(process);
    if (killTree) {
        const std::u16string command =
            u"taskkill /F /T /PID " + Framework::WinUtils::Utf8ToWide(std::to_string(pid));
        _wsystem(command.c_str());
    }
    // Without a handle nothing is terminated directly, and only the tree command, if requested,
    // has acted.
    if (process != nullptr) TerminateProcessHandle(process);
}

// Both infos must hold handles, or GetProcessHandle throws.
bool WinProcOps::IsCreatedAfterParentByInfo(const IProcessPlatformInfo& parent,
                                            const IProcessPlatformInfo& child) {
    HANDLE parentHandle = GetProcessHandle(parent);
    HANDLE childHandle = GetProcessHandle(child);
    return IsCreatedAfterParent(parentHandle, childHandle);
}

// The UTF-8 path is converted to wide text for the check. ERROR_NOT_READY becomes
// FileSystemNotAnsweringError, which keeps an unresponsive file system apart from other failures.
bool WinProcOps::IsRunningImageByInfo(const IProcessPlatformInfo& info, const std::string& path) {
    HANDLE process = GetProcessHandle(info);
    BOOL isImage = FALSE;
    if (!IsProcessImageFileW(process, Framework::WinUtils::Utf8ToWide(path).c_str(), &isImage)) {
        const DWORD error = GetLastError();
        const std::string text =
            "Failed to compare the process image with its path. Code: " + Code(error);
        if (error == ERROR_NOT_READY)
            throw Framework::HostProcess::FileSystemNotAnsweringError(text);
        throw std::runtime_error(text);
    }
    return isImage != FALSE;
}

// Opens the image through the process when possible. recorded, when given, is the image identity
// from the process's exec: it decides whether that open can be used, and otherwise the file at
// imagePath is opened by that identity. Returning through the fallback, or throwing, releases
// opened and closes its handle.
std::optional<Framework::HostProcess::RunningImageFile> WinProcOps::OpenRunningImageByInfo(
    const IProcessPlatformInfo& info, const std::string& imagePath,
    const std::optional<Framework::HostProcess::ImageFileId>& recorded) {
    HANDLE process = GetProcessHandle(info);
    // length goes in as the buffer size and comes back as the length of the path.
    WCHAR path[MAX_PATH];
    DWORD length = MAX_PATH;
    HANDLE image = OpenProcessImageFileW(process, path, &length);
    if (image == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_PARTIAL_COPY) {
            throw std::runtime_error("Failed to open the process image. Code: " + Code(error));
        }
        // Ended (a kernel thread, which runs no file, has no image path to ask for): its own
        // file is the one at its path only while that is still the file read at its exec.
        if (!recorded || imagePath.empty()) {
            throw Framework::HostProcess::ProcessEndedError(
                "The process has ended, and no file of its own was recorded.");
        }
        return OpenImageFileById(imagePath, *recorded);
    }
    // The shared_ptr deleter closes the image handle when the last copy is released.
    Framework::HostProcess::RunningImageFile opened{
        WideToUtf8(std::u16string(path, length)),
        std::shared_ptr<void>(image, [](void* handle) { CloseHandle(handle); })};
    if (!recorded) return opened;
    // Read after the open: an exec before it or between shows in what every exec changes.
    ULONGLONG volume = 0;
    ULONGLONG file = 0;
    ULONGLONG start = 0;
    ULONGLONG stamp = 0;
    // A read failure other than ERROR_NOT_READY falls through to the fallback below.
    if (!GetProcessImageFileId(process, &volume, &file, &start, &stamp)) {
        // Not told (ended meanwhile, say): it is had below as one that runs another image.
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_READY) {
            throw Framework::HostProcess::FileSystemNotAnsweringError(
                "Failed to read the identity of the process image. Code: " + Code(error));
        }
    } else if (volume == recorded->volume && file == recorded->file) {
        // The same run by what every exec changes; without that, by the file's stamp, which
        // a chmod or a rename changes too.
        if (recorded->start != 0 && start != 0) {
            if (start == recorded->start) return opened;
        } else if (recorded->stamp == 0 || stamp == recorded->stamp) {
            return opened;
        }
    }
    // It runs another image by now, or has ended: the one recorded is the file at its path
    // only while that is still it, told by its stamp.
    if (recorded->stamp == 0 || imagePath.empty()) {
        throw Framework::HostProcess::ProcessEndedError(
            "The process no longer runs the image recorded at its exec.");
    }
    return OpenImageFileById(imagePath, *recorded);
}

// Passes path together with the recorded volume, file and stamp to OpenImageFileByIdW, and uses
// the text returned in readPath as the result's path. Every failure reads as an ended process
// except ERROR_NOT_READY, which reports an unresponsive file system.
Framework::HostProcess::RunningImageFile OpenImageFileById(
    const std::string& path, const Framework::HostProcess::ImageFileId& recorded) {
    WCHAR readPath[MAX_PATH];
    DWORD length = MAX_PATH;
    HANDLE file = OpenImageFileByIdW(Framework::WinUtils::Utf8ToWide(path).c_str(), recorded.volume,
                                     recorded.file, recorded.stamp, readPath, &length);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const std::string text =
            "The process has ended, and the file at its path is not the one it ran. Code: " +
            Code(error);
        if (error == ERROR_NOT_READY) {
            throw Framework::HostProcess::FileSystemNotAnsweringError(text);
        }
        throw Framework::HostProcess::ProcessEndedError(text);
    }
    return Framework::HostProcess::RunningImageFile{
        WideToUtf8(std::u16string(readPath, length)),
        std::shared_ptr<void>(file, [](void* handle) { CloseHandle(handle); }), true};
}

// ERROR_ACCESS_DENIED is not treated as a failure; any other error throws.
void WinProcOps::TerminateProcessHandle(HANDLE process) {
    if (TerminateProcess(process, 0)) return;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return;
    throw std::runtime_error("Failed to terminate the process. Error: " + Code(error));
}

// kernel, user and exited are scratch outputs reused by both calls. Equal creation times count as
// created after, since CompareFileTime then returns 0, so the exit test decides.
bool WinProcOps::IsCreatedAfterParent(HANDLE parent, HANDLE child) {
    FILETIME childCreated{}, parentCreated{}, parentExited{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(child, &childCreated, &exited, &kernel, &user)) {
        throw std::runtime_error("Failed to get creation time for the process. Error code " +
                                 Code(GetLastError()));
    }
    if (!GetProcessTimes(parent, &parentCreated, &parentExited, &kernel, &user)) {
        throw std::runtime_error("Failed to get creation time for the parent process. Error code " +
                                 Code(GetLastError()));
    }
    if (CompareFileTime(&childCreated, &parentCreated) < 0) return false;
    // A parent that had ended before the child was created is not its parent: a later
    // process of its pid created the child. An exit time of 0 is a running process, or an
    // end the system did not keep.
    return Value(parentExited) == 0 || CompareFileTime(&parentExited, &childCreated) >= 0;
}

}  // namespace Framework::HostProcessWin
