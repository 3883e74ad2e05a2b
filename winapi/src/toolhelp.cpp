// Toolhelp process snapshots over /proc.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "creators.h"
#include "processobject.h"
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

// The entry of one process, read now; false once it has ended. The reading is kept as this
// thread's latest, for the queries of that process that follow it at once. directory: the
// id of its /proc directory when it was listed.
bool ReadEntry(pid_t pid, std::optional<ProcFs::FileId> directory, SnapshotEntry& entry) {
    auto stat = ProcFs::ReadStat(pid);
    if (!stat) return false;
    ThisThreadsWalk()[pid] = {stat->startTicks, directory};
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    auto& reading = ThisThreadsReading();
    reading.pid = pid;
    reading.at = MonotonicNs();
    reading.hasImage = ProcFs::ReadLink(path, reading.image);
    reading.imageError = reading.hasImage ? 0 : errno != 0 ? errno : ENOENT;
    reading.facts = reading.hasImage ? ProcFs::RunningImageFacts(path) : std::nullopt;
    entry.pid = static_cast<DWORD>(pid);
    // Its creator, as Win32_Process gives it.
    entry.parentPid = static_cast<DWORD>(Creators::ParentOf(pid, stat->startTicks, stat->ppid));
    entry.threads = static_cast<DWORD>(std::min<std::uint64_t>(stat->numThreads, UINT32_MAX));
    // The image's file name; kernel threads have none and keep their task name.
    std::string name = stat->comm;
    if (reading.hasImage) {
        std::string image = ProcFs::LastComponent(ProcFs::StartImagePath(
            pid, stat->startTicks, stat->execMarks, path, reading.image, reading.facts));
        if (!image.empty()) name = std::move(image);
    }
    entry.exeFile = Utf8To16(name);
    reading.stat = std::move(*stat);
    return true;
}

// A process snapshot, read as it is walked: the idle process, then the process the
// creating thread last queried through a process handle (so that a walk looking for that
// one ends at once), then the others by ascending pid, each read when the walk reaches it.
// A walk started again replays the entries read so far.
class SnapshotObject : public HandleObject {
public:
    explicit SnapshotObject(pid_t first) : first_(first) { entries_.push_back(IdleProcessEntry()); }
    HandleKind Kind() const override { return HandleKind::Snapshot; }

    // The entry at the walk's position, advancing it; false past the end.
    bool Take(bool first, SnapshotEntry& entry) {
        std::lock_guard lock(mutex_);
        if (first) next_ = 0;
        while (next_ >= entries_.size()) {
            if (!ReadNext()) return false;
        }
        entry = entries_[next_++];
        return true;
    }

private:
    // Appends the next process's entry; false when none is left.
    bool ReadNext() {
        if (!firstDone_ && !listed_) ThisThreadsWalk().clear();  // this walk's first reading
        SnapshotEntry entry;
        if (first_ > 0 && !firstDone_) {
            firstDone_ = true;
            if (ReadEntry(first_, std::nullopt, entry)) {
                entries_.push_back(std::move(entry));
                return true;
            }
        }
        if (!listed_) {
            listedAt_ = ProcFs::ImageRecordsClock();
            listing_ = ProcFs::ListProcesses();
            listed_ = true;
        }
        while (nextPid_ < listing_.size()) {
            const auto& listed = listing_[nextPid_++];
            if (listed.pid == first_ || !ReadEntry(listed.pid, listed.directory, entry)) {
                continue;  // listed already, or ended
            }
            entries_.push_back(std::move(entry));
            return true;
        }
        if (!walked_) {
            // A process the listing lacks has ended: the start path kept for it goes.
            walked_ = true;
            ProcFs::DropEndedImageRecords(listing_, listedAt_);
        }
        return false;
    }

    std::mutex mutex_;
    const pid_t first_;
    bool firstDone_ = false;
    bool listed_ = false;
    bool walked_ = false;
    std::uint64_t listedAt_ = 0;
    std::vector<ProcFs::ListedProcess> listing_;
    std::size_t nextPid_ = 0;
    std::vector<SnapshotEntry> entries_;
    std::size_t next_ = 0;
};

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
    return RegisterHandle(std::make_shared<SnapshotObject>(LastQueriedProcess()));
}

BOOL Process32FirstW(HANDLE hSnapshot, PROCESSENTRY32W* lppe) {
    return Walk(hSnapshot, lppe, true, "Process32FirstW");
}

BOOL Process32NextW(HANDLE hSnapshot, PROCESSENTRY32W* lppe) {
    return Walk(hSnapshot, lppe, false, "Process32NextW");
}

}  // namespace WinApi
