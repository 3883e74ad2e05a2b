// Toolhelp process snapshots over /proc.

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "procfs.h"
#include "winapi/faults.h"
#include "winapi/processes.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

struct SnapshotEntry {
    DWORD pid = 0;
    DWORD parentPid = 0;
    DWORD threads = 0;
    std::u16string exeFile;
};

class SnapshotObject : public HandleObject {
public:
    explicit SnapshotObject(std::vector<SnapshotEntry> entries) : entries_(std::move(entries)) {}
    HandleKind Kind() const override { return HandleKind::Snapshot; }

    // The entry at the walk's position, advancing it; false past the end.
    bool Take(bool first, SnapshotEntry& entry) {
        std::lock_guard lock(mutex_);
        if (first) next_ = 0;
        if (next_ >= entries_.size()) return false;
        entry = entries_[next_++];
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<SnapshotEntry> entries_;
    std::size_t next_ = 0;
};

// Windows lists its idle process as pid 0; Linux has no such entry, so the snapshot
// starts with one (one thread per processor, as on Windows). Linux's first processes
// (init, kthreadd) report it as their parent.
SnapshotEntry IdleProcessEntry() {
    SnapshotEntry entry;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    entry.threads = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
    entry.exeFile = u"[System Process]";
    return entry;
}

std::vector<SnapshotEntry> TakeSnapshot() {
    std::vector<SnapshotEntry> entries;
    entries.push_back(IdleProcessEntry());
    std::string text;
    std::string target;
    for (const pid_t pid : ProcFs::ListProcessIds()) {
        const std::string dir = "/proc/" + std::to_string(pid);
        if (!ProcFs::ReadFile(dir + "/stat", text)) continue;  // ended meanwhile
        const auto stat = ProcFs::ParseStat(text);
        if (!stat) continue;
        SnapshotEntry entry;
        entry.pid = static_cast<DWORD>(pid);
        entry.parentPid = static_cast<DWORD>(stat->ppid);
        entry.threads = static_cast<DWORD>(std::min<std::uint64_t>(stat->numThreads, UINT32_MAX));
        // The image's file name; kernel threads have none and keep their task name.
        std::string name = stat->comm;
        if (ProcFs::ReadLink(dir + "/exe", target)) {
            target = ProcFs::ImagePathFromLink(std::move(target));
            const auto slash = target.rfind('/');
            if (slash != std::string::npos && slash + 1 < target.size())
                name = target.substr(slash + 1);
        }
        entry.exeFile = Utf8To16(name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

BOOL Walk(HANDLE hSnapshot, PROCESSENTRY32W* lppe, bool first, const char* function) {
    auto snapshot = LookupHandleAs<SnapshotObject>(hSnapshot);
    if (snapshot == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail(function)) return FALSE;
    if (lppe == nullptr || lppe->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    SnapshotEntry entry;
    if (!snapshot->Take(first, entry)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const DWORD size = lppe->dwSize;
    *lppe = PROCESSENTRY32W{};
    lppe->dwSize = size;
    lppe->th32ProcessID = entry.pid;
    lppe->cntThreads = entry.threads;
    lppe->th32ParentProcessID = entry.parentPid;
    const std::size_t length = std::min<std::size_t>(entry.exeFile.size(), 259);
    std::copy(entry.exeFile.begin(), entry.exeFile.begin() + static_cast<std::ptrdiff_t>(length),
              lppe->szExeFile);
    lppe->szExeFile[length] = u'\0';
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
    if (Faults::Fail("CreateToolhelp32Snapshot")) return INVALID_HANDLE_VALUE;
    if ((dwFlags & TH32CS_SNAPPROCESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return RegisterHandle(std::make_shared<SnapshotObject>(TakeSnapshot()));
}

BOOL Process32FirstW(HANDLE hSnapshot, PROCESSENTRY32W* lppe) {
    return Walk(hSnapshot, lppe, true, "Process32FirstW");
}

BOOL Process32NextW(HANDLE hSnapshot, PROCESSENTRY32W* lppe) {
    return Walk(hSnapshot, lppe, false, "Process32NextW");
}

}  // namespace WinApi
