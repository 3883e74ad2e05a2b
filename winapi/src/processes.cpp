#include "winapi/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "currentprocess.h"
#include "exittimes.h"
#include "filelook.h"
#include "processobject.h"
#include "processtree.h"
#include "procfs.h"
#include "resolve.h"
#include "winapi/faults.h"
#include "winapi/filehandles.h"
#include "winapi/files.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// An ended process whose exit code the layer cannot know (it was neither the layer's
// child nor ended by TerminateProcess) reports this code.
constexpr DWORD kUnknownExitCode = 0;

HANDLE const kCurrentProcess = INVALID_HANDLE_VALUE;

std::string PidKey(pid_t pid) {
    return std::to_string(pid);
}

std::string ProcPath(pid_t pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The object behind the pseudo-handle; made again in a forked child.
std::shared_ptr<ProcessObject> CurrentProcessObject() {
    static std::mutex mutex;
    static std::shared_ptr<ProcessObject>* current = new std::shared_ptr<ProcessObject>;
    std::lock_guard lock(mutex);
    const pid_t self = ::getpid();
    if (*current == nullptr || (*current)->pid != self) {
        const auto start = ReadProcessStartTicks(self);
        *current = std::make_shared<ProcessObject>(self, start.value_or(0), PROCESS_ALL_ACCESS);
    }
    return *current;
}

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE handle) {
    auto object =
        handle == kCurrentProcess ? CurrentProcessObject() : LookupHandleAs<ProcessObject>(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    LastQueriedProcess() = object->pid;
    if (handle != kCurrentProcess) PinProcess(handle, object->pid, object->startTicks);
    return object;
}

// Without root, inspecting a process needs the rights ptrace would need.
bool MayInspect(pid_t pid, DWORD access) {
    const DWORD inspecting = access & ~(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (inspecting == 0) return true;
    // A walk that has just followed the process's exe link had the rights already.
    if (const auto* reading = RecentReading(pid); reading != nullptr && reading->hasImage) {
        return true;
    }
    if (::geteuid() == 0) return true;
    std::string target;
    return ProcFs::ReadLink(ProcPath(pid, "exe"), target) || (errno != EACCES && errno != EPERM);
}

bool CanQuery(const ProcessObject& process) {
    return (process.access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) != 0;
}

// The process behind a handle when it carries the rights a call needs; null otherwise,
// with the last error set.
std::shared_ptr<ProcessObject> QueryableProcess(HANDLE handle, bool needsVmRead = false) {
    auto process = ProcessFromHandle(handle);
    if (process == nullptr) return nullptr;
    if (!CanQuery(*process) || (needsVmRead && (process->access & PROCESS_VM_READ) == 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return process;
}

// A figure read for a handle stands for the queries made on it within kRecentNs: a pass
// that reads times, memory and owner of a process reads stat and status once. Within it, a
// stat reading that found the process running also vouches for the reads of its other
// files.

bool ReadProcFile(const ProcessObject& process, const char* name, std::string& text) {
    if (ProcFs::ReadFile(ProcPath(process.pid, name), text)) return true;
    const int err = errno;
    SetLastError(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
    return false;
}

bool Running(const ProcessObject::RecentFigures& recent, std::int64_t now) {
    return recent.stat && now - recent.statAt < kRecentNs;
}

// Whether what was just read of the process's files was read from this very process while
// it ran: a stat read now (kept as the handle's latest) must show it running, unless one
// did less than kRecentNs ago. Its pid may already name another process once it has
// ended, and the start time alone cannot tell two processes started within one clock tick
// apart: fails with ERROR_PARTIAL_COPY once it has ended. Holds recentMutex.
bool ConfirmRunning(ProcessObject& process, std::int64_t now, bool force = false) {
    auto& recent = process.recent;
    if (process.KnownEnded()) {
        SetLastError(ERROR_PARTIAL_COPY);
        return false;
    }
    if (!force && Running(recent, now)) return true;
    std::optional<ProcFs::Stat> reading;
    if (process.HasEnded(&reading)) {
        SetLastError(ERROR_PARTIAL_COPY);
        return false;
    }
    recent.stat = std::move(reading);
    recent.statAt = now;
    return true;
}

// Reads /proc/<pid>/<name> of this very process (see ConfirmRunning).
bool ReadOwnFile(ProcessObject& process, const char* name, std::string& text) {
    if (!ReadProcFile(process, name, text)) return false;
    std::lock_guard lock(process.recentMutex);
    return ConfirmRunning(process, MonotonicNs());
}

// The stat and/or status figures of this very process: read now, or for this handle less
// than kRecentNs ago. Each file is read at most once per call, stat last, so that its
// reading tells whether the process still runs; an answer from earlier figures stands on a
// stat reading less than kRecentNs old, else only needs its pid to be there still. Fails
// with ERROR_PARTIAL_COPY once it has ended.
bool OwnFigures(ProcessObject& process, ProcFs::Stat* stat, StatusFigures* status) {
    std::lock_guard lock(process.recentMutex);
    auto& recent = process.recent;
    if (process.KnownEnded()) {
        SetLastError(ERROR_PARTIAL_COPY);
        return false;
    }
    const std::int64_t now = MonotonicNs();
    const bool statFresh = Running(recent, now);
    const bool statusFresh = recent.status && now - recent.statusAt < kRecentNs;
    std::optional<StatusFigures> readStatus;
    if (status != nullptr && !statusFresh) {
        std::string text;
        if (!ReadProcFile(process, "status", text)) return false;
        readStatus = ParseStatusFigures(text);
    }
    const bool zombie = readStatus && (readStatus->state == 'Z' || readStatus->state == 'X');
    if ((stat != nullptr && !statFresh) || readStatus) {
        if (!ConfirmRunning(process, now, zombie || (stat != nullptr && !statFresh))) return false;
    } else if (!statFresh && ::kill(process.pid, 0) != 0 && errno == ESRCH) {
        SetLastError(ERROR_PARTIAL_COPY);
        return false;
    }
    if (readStatus) {
        recent.status = readStatus;
        recent.statusAt = now;
    }
    if (status != nullptr) *status = *recent.status;
    if (stat != nullptr) *stat = *recent.stat;
    return true;
}

// Keeps the stat read when the handle was opened, for the queries that follow at once.
void KeepOpeningStat(ProcessObject& process, ProcFs::Stat stat, std::int64_t readAt) {
    if (stat.startTicks != process.startTicks || stat.state == 'Z' || stat.state == 'X') return;
    std::lock_guard lock(process.recentMutex);
    process.recent.stat = std::move(stat);
    process.recent.statAt = readAt;
}

void ToFileTime(std::uint64_t value, FILETIME* time) {
    time->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Codes given to TerminateProcess, by process, so GetExitCodeProcess reports them as
// Windows does. Bounded: the oldest entries go first.
struct TerminateCodes {
    std::mutex mutex;
    std::map<std::pair<pid_t, std::uint64_t>, DWORD> codes;
    std::deque<std::pair<pid_t, std::uint64_t>> order;
};

TerminateCodes& Terminated() {
    static TerminateCodes* store = new TerminateCodes;  // outlives static destructors
    return *store;
}

void RememberTerminateCode(const ProcessObject& process, DWORD code) {
    auto& store = Terminated();
    std::lock_guard lock(store.mutex);
    const std::pair key{process.pid, process.startTicks};
    if (store.codes.emplace(key, code).second) {
        store.order.push_back(key);
        if (store.order.size() > 4096) {
            store.codes.erase(store.order.front());
            store.order.pop_front();
        }
    }
}

std::optional<DWORD> TerminateCode(const ProcessObject& process) {
    auto& store = Terminated();
    std::lock_guard lock(store.mutex);
    auto it = store.codes.find({process.pid, process.startTicks});
    if (it == store.codes.end()) return std::nullopt;
    return it->second;
}

DWORD CodeFromChildInfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status);
    return 128u + static_cast<DWORD>(info.si_status);
}

// A child not collected yet (by the layer's reaper or the caller): its end, looked at
// without reaping it.
bool PeekChildEnd(const ProcessObject& process, siginfo_t& info) {
    const int pidfd = process.OpenPidfd();
    if (pidfd < 0) return false;
    const bool seen =
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
        info.si_pid != 0;
    ::close(pidfd);
    return seen;
}

void SetOpenError(int err) {
    SetLastError(err == EMFILE || err == ENFILE  ? ERROR_TOO_MANY_OPEN_FILES
                 : err == ESRCH || err == EINVAL ? ERROR_INVALID_PARAMETER
                                                 : ErrorFromErrno(err));
}

struct OpenedProcess {
    ProcFs::Stat stat;  // the reading that gave the start time
    std::int64_t readAt = 0;
};

// The process that has the pid now, known by its start time; nothing (and the last error)
// when no process has it. One read of its stat tells both: the file, once open, stays with
// the process it was opened for, so the pid and start time it shows belong together.
std::optional<OpenedProcess> OpenExactProcess(pid_t pid) {
    OpenedProcess opened;
    if (const auto* reading = RecentReading(pid);
        reading != nullptr && reading->stat.state != 'Z' && reading->stat.state != 'X') {
        opened.stat = reading->stat;
        opened.readAt = reading->at;
        return opened;
    }
    opened.readAt = MonotonicNs();
    auto stat = ProcFs::ReadStat(pid);
    if (!stat) {
        const int err = errno;
        SetOpenError(err == ENOENT || err == EINVAL ? ESRCH : err);
        return std::nullopt;
    }
    opened.stat = std::move(*stat);
    return opened;
}

class TokenObject : public HandleObject {
public:
    TokenObject(pid_t pid_, std::uint32_t uid_) : pid(pid_), uid(uid_) {}
    HandleKind Kind() const override { return HandleKind::Token; }
    const pid_t pid;
    const std::uint32_t uid;
};

}  // namespace

std::shared_ptr<WaitableObject> CurrentProcessWaitable() {
    return CurrentProcessObject();
}

std::optional<std::shared_ptr<HandleObject>> DuplicateProcessObject(HANDLE source, DWORD access,
                                                                    DWORD options) {
    auto process =
        source == kCurrentProcess ? CurrentProcessObject() : LookupHandleAs<ProcessObject>(source);
    if (process == nullptr) return std::nullopt;
    if (source != kCurrentProcess) PinProcess(source, process->pid, process->startTicks);
    if ((options & DUPLICATE_SAME_ACCESS) != 0) return process;
    // The duplicate names the very process of the source, even after it has ended.
    if (!MayInspect(process->pid, access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::shared_ptr<HandleObject>();
    }
    return std::make_shared<ProcessObject>(process->pid, process->startTicks, access,
                                           process->child);
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
    const auto pid = static_cast<pid_t>(dwProcessId);
    if (Faults::Fail("OpenProcess", std::to_string(dwProcessId))) return nullptr;
    if (dwProcessId == 0 || dwProcessId > INT32_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    RaiseDescriptorLimit();
    LastQueriedProcess() = pid;
    auto opened = OpenExactProcess(pid);
    if (!opened) return nullptr;
    if (!MayInspect(pid, dwDesiredAccess)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uint64_t startTicks = opened->stat.startTicks;
    auto process = std::make_shared<ProcessObject>(pid, startTicks, dwDesiredAccess,
                                                   FindChild(pid, startTicks));
    KeepOpeningStat(*process, std::move(opened->stat), opened->readAt);
    return RegisterHandle(std::move(process));
}

HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(::gettid());
}

DWORD GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    auto process = QueryableProcess(hProcess, true);
    if (process == nullptr) return 0;
    if (Faults::Fail("GetModuleFileNameExW", PidKey(process->pid))) return 0;
    if (hModule != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string target;
    const auto* reading = RecentReading(process->pid);
    if (reading != nullptr && reading->stat.startTicks != process->startTicks) reading = nullptr;
    // The exec marks of a stat read just before the link: the walk's, else one read now.
    std::uint64_t marks = 0;
    if (reading != nullptr) {
        marks = reading->stat.execMarks;
    } else if (const auto stat = ProcFs::ReadStat(process->pid);
               stat && stat->startTicks == process->startTicks) {
        marks = stat->execMarks;
    }
    int error = 0;
    if (reading != nullptr) {
        if (reading->hasImage) {
            target = reading->image;
        } else {
            error = reading->imageError;
        }
    } else if (!ProcFs::ReadLink(ProcPath(process->pid, "exe"), target)) {
        error = errno;
    }
    if (error != 0) {
        // Kernel threads and ended processes have no image.
        SetLastError(error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
        return 0;
    }
    // The path the process started from, also once its file has been replaced, removed or
    // renamed (IsProcessImageFileW tells whether the file there is still the image).
    const std::string image = ProcFs::StartImagePath(
        process->pid, process->startTicks, marks, ProcPath(process->pid, "exe"), target,
        reading != nullptr ? reading->facts : std::nullopt);
    {
        std::lock_guard lock(process->recentMutex);
        if (!ConfirmRunning(*process, MonotonicNs())) return 0;
    }
    // A path of no Windows form (a name holding a backslash, or a link target that is no
    // absolute path) names no file.
    const std::u16string path = image.starts_with('/') ? FromHostPath(image) : std::u16string();
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < nSize) {
        std::copy(path.begin(), path.end(), lpFilename);
        lpFilename[path.size()] = u'\0';
        return static_cast<DWORD>(path.size());
    }
    std::copy(path.begin(), path.begin() + (nSize - 1), lpFilename);
    lpFilename[nSize - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

namespace {

// What `look` finds through the process's exe link (nothing, errno set, when it cannot follow
// it), once the link followed is known to have been this very process's; nothing, with the
// last error set, otherwise.
template <typename Look>
auto LookAtImage(ProcessObject& process, Look look) -> decltype(look()) {
    auto seen = look();
    const int error = errno;
    {
        std::lock_guard lock(process.recentMutex);
        if (!ConfirmRunning(process, MonotonicNs())) return std::nullopt;
    }
    if (!seen) {
        // Kernel threads have no image.
        SetLastError(error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED
                     : error == ETIMEDOUT              ? ERROR_NOT_READY
                                                       : ERROR_PARTIAL_COPY);
    }
    return seen;
}

}  // namespace

BOOL IsProcessImageFileW(HANDLE hProcess, LPCWSTR lpFileName, BOOL* pbIsImage) {
    auto process = QueryableProcess(hProcess, true);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("IsProcessImageFileW", PidKey(process->pid))) return FALSE;
    if (lpFileName == nullptr || pbIsImage == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string hostPath;
    DWORD error = 0;
    ResolvedInfo resolved;
    if (!ResolveHostPathInfo(lpFileName, hostPath, error, resolved) && error == ERROR_NOT_READY) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    const std::string exe = ProcPath(process->pid, "exe");
    const auto same = LookAtImage(*process, [&]() -> std::optional<bool> {
        // The resolution has just looked at the file, unless it met a symbolic link: its
        // facts stand, and the path is not walked again.
        if (resolved.known || !resolved.exists) {
            const auto running = ProcFs::RunningImageId(exe);
            if (!running) return std::nullopt;
            return resolved.exists &&
                   ProcFs::FileId{static_cast<std::uint64_t>(resolved.info.st_dev),
                                  static_cast<std::uint64_t>(resolved.info.st_ino)} == *running;
        }
        return ProcFs::IsRunningImage(exe, hostPath);
    });
    if (!same) return FALSE;
    *pbIsImage = *same ? TRUE : FALSE;
    return TRUE;
}

BOOL GetProcessImageFileId(HANDLE hProcess, ULONGLONG* pVolumeSerialNumber, ULONGLONG* pFileIndex,
                           ULONGLONG* pProgramStart, ULONGLONG* pFileStamp) {
    auto process = QueryableProcess(hProcess, true);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("GetProcessImageFileId", PidKey(process->pid))) return FALSE;
    if (pVolumeSerialNumber == nullptr || pFileIndex == nullptr || pProgramStart == nullptr ||
        pFileStamp == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The image and the marks of one program: read between two stats that agree. Marks laid
    // out alike in every run (no randomisation for the process) tell no run from another.
    std::uint64_t marks = 0;
    const auto facts = LookAtImage(*process, [&]() -> std::optional<ProcFs::ImageFacts> {
        const auto reading =
            ProcFs::ReadProgram("/proc/" + std::to_string(process->pid) + "/", true);
        if (!reading || reading->stat.startTicks != process->startTicks) {
            errno = ESRCH;
            return std::nullopt;
        }
        if (!reading->facts) {
            errno = reading->linkError;
            return std::nullopt;
        }
        if (reading->randomised) marks = reading->stat.execMarks;
        return reading->facts;
    });
    if (!facts) return FALSE;
    *pVolumeSerialNumber = facts->file.device;
    *pFileIndex = facts->file.inode;
    *pProgramStart = marks;
    *pFileStamp = ProcFs::ImageStamp(*facts);
    return TRUE;
}

namespace {

// The handle of an open file, and a path through its descriptor that reaches that very file
// while the handle is open, written to lpPath (*lpcchPath characters).
HANDLE HandOut(std::shared_ptr<FileObject> file, int fd, LPWSTR lpPath, DWORD* lpcchPath) {
    file->hostPath = "/proc/self/fd/" + std::to_string(fd);
    const std::u16string path = FromHostPath(file->hostPath);
    if (path.size() >= *lpcchPath) {
        *lpcchPath = static_cast<DWORD>(path.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return INVALID_HANDLE_VALUE;
    }
    std::copy(path.begin(), path.end(), lpPath);
    lpPath[path.size()] = u'\0';
    *lpcchPath = static_cast<DWORD>(path.size());
    return RegisterHandle(std::move(file));
}

}  // namespace

HANDLE OpenProcessImageFileW(HANDLE hProcess, LPWSTR lpPath, DWORD* lpcchPath) {
    auto process = QueryableProcess(hProcess, true);
    if (process == nullptr) return INVALID_HANDLE_VALUE;
    if (Faults::Fail("OpenProcessImageFileW", PidKey(process->pid))) return INVALID_HANDLE_VALUE;
    if (lpPath == nullptr || lpcchPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The exe link reaches the file the process runs whatever became of its path; O_PATH
    // opens it without reading it, so the file system is not asked to open it.
    const int fd = ::open(ProcPath(process->pid, "exe").c_str(), O_PATH | O_CLOEXEC);
    const int error = errno;
    auto image = fd >= 0 ? std::make_shared<FileObject>(fd, std::string(), false) : nullptr;
    {
        // Opened while this very process ran: its pid named no other then.
        std::lock_guard lock(process->recentMutex);
        if (!ConfirmRunning(*process, MonotonicNs(), true)) return INVALID_HANDLE_VALUE;
    }
    if (image == nullptr) {
        SetLastError(error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
        return INVALID_HANDLE_VALUE;
    }
    return HandOut(std::move(image), fd, lpPath, lpcchPath);
}

HANDLE OpenImageFileByIdW(LPCWSTR lpFileName, ULONGLONG VolumeSerialNumber, ULONGLONG FileIndex,
                          ULONGLONG FileStamp, LPWSTR lpPath, DWORD* lpcchPath) {
    if (lpFileName == nullptr || lpPath == nullptr || lpcchPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (Faults::Fail("OpenImageFileByIdW", Utf16To8(lpFileName))) return INVALID_HANDLE_VALUE;
    std::string hostPath;
    DWORD error = 0;
    if (!ResolveHostPath(lpFileName, hostPath, error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Opened O_PATH (the file system is not asked to open it, nothing is read) on a helper
    // waited for a bounded time; a descriptor opened after the wait is closed by the helper.
    struct Opened {
        std::mutex mutex;
        int fd = -1;
        int error = 0;
        bool abandoned = false;
    };
    const auto opened = std::make_shared<Opened>();
    const bool answered = FileLook::RunBounded(hostPath, [opened, hostPath] {
        const int fd = ::open(hostPath.c_str(), O_PATH | O_CLOEXEC);
        const int openError = errno;
        std::lock_guard lock(opened->mutex);
        if (opened->abandoned) {
            if (fd >= 0) ::close(fd);
            return;
        }
        opened->fd = fd;
        opened->error = openError;
    });
    int fd = -1;
    int openError = 0;
    {
        std::lock_guard lock(opened->mutex);
        opened->abandoned = true;
        fd = opened->fd;
        openError = opened->error;
        if (!answered && fd >= 0) ::close(fd);
        opened->fd = -1;
    }
    if (!answered) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        SetLastError(openError == EACCES || openError == EPERM ? ERROR_ACCESS_DENIED
                                                               : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>(fd, std::string(), false);
    // The open file itself is compared, not a stat of the path: what is read through it
    // below is the very file checked here.
    const auto facts = ProcFs::OpenFileFacts(fd);
    if (!facts || facts->file.device != VolumeSerialNumber || facts->file.inode != FileIndex ||
        (FileStamp != 0 && ProcFs::ImageStamp(*facts) != FileStamp)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return HandOut(std::move(file), fd, lpPath, lpcchPath);
}

BOOL GetProcessTimes(HANDLE hProcess, FILETIME* lpCreationTime, FILETIME* lpExitTime,
                     FILETIME* lpKernelTime, FILETIME* lpUserTime) {
    auto process = QueryableProcess(hProcess);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("GetProcessTimes", PidKey(process->pid))) return FALSE;
    if (lpCreationTime == nullptr || lpExitTime == nullptr || lpKernelTime == nullptr ||
        lpUserTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The creation time is the handle's own. Once the process has ended its files may
    // be another's: the CPU times are the last ones read through this handle, and
    // without any the call fails rather than answer zero. The exit time is known once the
    // layer has been told of the end (see ExitTimes), else 0 as for a running process.
    ProcFs::Stat stat;
    std::uint64_t exited = 0;
    if (!OwnFigures(*process, &stat, nullptr)) {
        if (GetLastError() != ERROR_PARTIAL_COPY) return FALSE;
        std::lock_guard lock(process->recentMutex);
        if (!process->recent.stat) return FALSE;
        stat = *process->recent.stat;
        exited = ExitTimes::ExitTimeOf(process->pid, process->startTicks).value_or(0);
    }
    const std::uint64_t kernel = ProcFs::TicksTo100ns(stat.stime);
    const std::uint64_t user = ProcFs::TicksTo100ns(stat.utime);
    ToFileTime(ProcFs::StartTicksToFileTime(process->startTicks), lpCreationTime);
    ToFileTime(exited, lpExitTime);
    ToFileTime(kernel, lpKernelTime);
    ToFileTime(user, lpUserTime);
    return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE Process, PROCESS_MEMORY_COUNTERS* ppsmemCounters, DWORD cb) {
    auto process = QueryableProcess(Process);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("GetProcessMemoryInfo", PidKey(process->pid))) return FALSE;
    if (ppsmemCounters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    ProcFs::Stat stat;
    StatusFigures status;
    if (!OwnFigures(*process, &stat, &status)) return FALSE;
    auto kb = [](const std::optional<std::uint64_t>& figure) -> SIZE_T {
        const auto value = figure.value_or(0);
        return value > SIZE_MAX / 1024 ? SIZE_MAX : static_cast<SIZE_T>(value * 1024);
    };
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    const std::uint64_t faults = stat.minflt + stat.majflt;
    counters.PageFaultCount = faults > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(faults);
    counters.WorkingSetSize = kb(status.rssKb);
    counters.PeakWorkingSetSize = kb(status.peakRssKb);
    // Private committed memory: writable private mappings and the stack. Linux keeps
    // no peak of it, so the peak is the current figure.
    const SIZE_T data = kb(status.dataKb);
    const SIZE_T stack = kb(status.stackKb);
    counters.PagefileUsage = data > SIZE_MAX - stack ? SIZE_MAX : data + stack;
    counters.PeakPagefileUsage = counters.PagefileUsage;
    *ppsmemCounters = counters;
    return TRUE;
}

BOOL GetProcessIoCounters(HANDLE hProcess, IO_COUNTERS* lpIoCounters) {
    auto process = QueryableProcess(hProcess);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("GetProcessIoCounters", PidKey(process->pid))) return FALSE;
    if (lpIoCounters == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string io;
    if (!ReadOwnFile(*process, "io", io)) return FALSE;
    IO_COUNTERS counters{};
    counters.ReadOperationCount = ProcFs::IoNumber(io, "syscr").value_or(0);
    counters.WriteOperationCount = ProcFs::IoNumber(io, "syscw").value_or(0);
    counters.ReadTransferCount = ProcFs::IoNumber(io, "rchar").value_or(0);
    counters.WriteTransferCount = ProcFs::IoNumber(io, "wchar").value_or(0);
    *lpIoCounters = counters;
    return TRUE;
}

BOOL GetProcessHandleCount(HANDLE hProcess, DWORD* pdwHandleCount) {
    auto process = QueryableProcess(hProcess);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("GetProcessHandleCount", PidKey(process->pid))) return FALSE;
    if (pdwHandleCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DIR* dir = ::opendir(ProcPath(process->pid, "fd").c_str());
    if (dir == nullptr) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY);
        return FALSE;
    }
    DWORD count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    {
        std::lock_guard lock(process->recentMutex);
        if (!ConfirmRunning(*process, MonotonicNs())) return FALSE;
    }
    *pdwHandleCount = count;
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
    auto process = QueryableProcess(hProcess);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("GetExitCodeProcess", PidKey(process->pid))) return FALSE;
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!process->HasEnded()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    if (auto code = TerminateCode(*process)) {
        *lpExitCode = *code;
        return TRUE;
    }
    const auto& child = process->child;
    if (auto code = child != nullptr ? child->Code() : std::nullopt) {
        *lpExitCode = *code;
        return TRUE;
    }
    siginfo_t info{};
    if (PeekChildEnd(*process, info)) {
        *lpExitCode = CodeFromChildInfo(info);
        return TRUE;
    }
    // The reaper may have collected it in the meantime.
    *lpExitCode = child != nullptr ? child->Code().value_or(kUnknownExitCode) : kUnknownExitCode;
    return TRUE;
}

BOOL GetProcessExitSignal(HANDLE hProcess, DWORD* lpSignal) {
    auto process = QueryableProcess(hProcess);
    if (process == nullptr) return FALSE;
    if (lpSignal == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!process->HasEnded()) {
        *lpSignal = STILL_ACTIVE;
        return TRUE;
    }
    const auto& child = process->child;
    if (auto signal = child != nullptr ? child->Signal() : std::nullopt) {
        *lpSignal = *signal;
        return TRUE;
    }
    siginfo_t info{};
    if (PeekChildEnd(*process, info)) {
        *lpSignal = info.si_code == CLD_EXITED ? 0 : static_cast<DWORD>(info.si_status);
        return TRUE;
    }
    if (auto signal = child != nullptr ? child->Signal() : std::nullopt) {
        *lpSignal = *signal;
        return TRUE;
    }
    // Another program's child: only a termination through the layer is known.
    *lpSignal = TerminateCode(*process) ? SIGKILL : 0;
    return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    auto process = ProcessFromHandle(hProcess);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("TerminateProcess", PidKey(process->pid))) return FALSE;
    std::optional<ProcFs::Stat> reading;
    if ((process->access & PROCESS_TERMINATE) == 0 || process->HasEnded(&reading)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // What Windows protects (the service host, the system's processes) the layer
    // protects by refusing: the caller, its ancestors, init and kernel threads.
    if (!reading || IsProtectedProcess(process->pid, *reading)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The pidfd reaches this very process, never a later one with the same pid.
    const int pidfd = process->OpenPidfd();
    if (pidfd < 0) {
        // Ended meanwhile: as above.
        SetLastError(errno == ESRCH ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
        return FALSE;
    }
    const int sent = ProcFs::PidfdSendSignal(pidfd, SIGKILL);
    const int sendError = errno;
    ::close(pidfd);
    if (sent != 0) {
        const int err = sendError;
        SetLastError(err == ESRCH || err == EPERM ? ERROR_ACCESS_DENIED : ErrorFromErrno(err));
        return FALSE;
    }
    RememberTerminateCode(*process, uExitCode);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    const auto value = [](const FILETIME* t) {
        return (std::uint64_t{t->dwHighDateTime} << 32) | t->dwLowDateTime;
    };
    const std::uint64_t a = value(lpFileTime1);
    const std::uint64_t b = value(lpFileTime2);
    return a < b ? -1 : a > b ? 1 : 0;
}

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD, HANDLE* TokenHandle) {
    auto process = QueryableProcess(ProcessHandle);
    if (process == nullptr) return FALSE;
    if (Faults::Fail("OpenProcessToken", PidKey(process->pid))) return FALSE;
    if (TokenHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    StatusFigures status;
    if (!OwnFigures(*process, nullptr, &status)) return FALSE;
    // The effective uid is the account the process acts as.
    const auto& uid = status.effectiveUid;
    if (!uid || *uid > UINT32_MAX) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    *TokenHandle = RegisterHandle(
        std::make_shared<TokenObject>(process->pid, static_cast<std::uint32_t>(*uid)));
    return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength,
                         DWORD* ReturnLength) {
    auto token = LookupHandleAs<TokenObject>(TokenHandle);
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail("GetTokenInformation", PidKey(token->pid))) return FALSE;
    if (TokenInformationClass != TokenUser || ReturnLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto sid = SidFromText(SidTextForUid(token->uid));
    if (!sid) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const std::size_t needed = sizeof(TOKEN_USER) + sid->size();
    *ReturnLength = static_cast<DWORD>(needed);
    if (TokenInformation == nullptr || TokenInformationLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* bytes = static_cast<BYTE*>(TokenInformation);
    std::memcpy(bytes + sizeof(TOKEN_USER), sid->data(), sid->size());
    TOKEN_USER user{};
    user.User.Sid = bytes + sizeof(TOKEN_USER);
    std::memcpy(bytes, &user, sizeof user);
    return TRUE;
}

}  // namespace WinApi
