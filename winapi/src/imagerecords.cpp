// The path each process started from, kept per process (pid and start time) with the
// device and inode of the image it was read with: Linux's exe link follows a rename of the
// file, Windows keeps the path of a process for its life.

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "procfs.h"

namespace WinApi::ProcFs {

namespace {

struct ImageRecord {
    std::uint64_t startTicks = 0;
    std::string link;            // the exe link as last read
    std::string path;            // the path the image started from
    std::optional<FileId> file;  // the image's device and inode
    std::uint64_t made = 0;      // the records' clock when made
};

// The records of ended processes are dropped after every listing of /proc that a walk of
// all processes makes, and, for callers that never walk, whenever the records have doubled
// since the last look at /proc: they follow the live processes.
constexpr std::size_t kFirstSweep = 1024;

struct ImageRecords {
    std::mutex mutex;
    std::unordered_map<pid_t, ImageRecord> byPid;
    std::uint64_t clock = 0;
    std::size_t sweepAt = kFirstSweep;
    bool sweeping = false;
};

ImageRecords& Records() {
    // Never destroyed: the layer's threads may name an image while the process exits.
    static auto* records = new ImageRecords;
    return *records;
}

// The record of this very process (a pid taken again is another process).
ImageRecord* Find(ImageRecords& records, pid_t pid, std::uint64_t startTicks) {
    const auto found = records.byPid.find(pid);
    return found != records.byPid.end() && found->second.startTicks == startTicks ? &found->second
                                                                                  : nullptr;
}

// Drops the records of processes that are not live, made before `live` was listed.
void DropEnded(ImageRecords& records, const std::unordered_set<pid_t>& live,
               std::uint64_t listedAt) {
    // An empty listing is a failed one: /proc always lists the caller.
    if (live.empty()) return;
    for (auto it = records.byPid.begin(); it != records.byPid.end();) {
        if (it->second.made <= listedAt && live.count(it->first) == 0) {
            it = records.byPid.erase(it);
        } else {
            ++it;
        }
    }
}

// Looks at /proc whenever the records have doubled since the last look.
void SweepIfDue(ImageRecords& records) {
    std::uint64_t listedAt = 0;
    {
        std::lock_guard lock(records.mutex);
        if (records.sweeping || records.byPid.size() < records.sweepAt) return;
        records.sweeping = true;
        listedAt = records.clock;
    }
    std::unordered_set<pid_t> live;
    for (const auto& process : ListProcesses()) live.insert(process.pid);
    std::lock_guard lock(records.mutex);
    DropEnded(records, live, listedAt);
    records.sweepAt = std::max(kFirstSweep, records.byPid.size() * 2);
    records.sweeping = false;
}

}  // namespace

std::string StartImagePath(pid_t pid, std::uint64_t startTicks, std::int64_t parentPid,
                           const std::string& exeLink, const std::string& target,
                           const std::optional<FileId>& running) {
    auto& records = Records();
    {
        std::lock_guard lock(records.mutex);
        if (auto* record = Find(records, pid, startTicks)) {
            // Without a fresh look at the file, a link that reads as before is the same image.
            if (running ? record->file == running : record->link == target) {
                record->link = target;
                return record->path;
            }
        }
    }
    const auto file = running ? running : RunningImageId(exeLink);
    // Ended, or not to be inspected: nothing to tell the image by.
    if (!file) return ImageNamePath(exeLink, target);
    bool firstSight = true;
    {
        std::lock_guard lock(records.mutex);
        if (auto* record = Find(records, pid, startTicks)) {
            firstSight = false;
            // The same file under another name: renamed since the process started.
            if (record->file == file) {
                record->link = target;
                return record->path;
            }
        }
    }
    // A new image (an exec), or a process seen for the first time.
    std::string path = ImageNamePath(exeLink, target);
    if (firstSight && parentPid < 0) {
        if (const auto stat = ReadStat(pid); stat && stat->startTicks == startTicks) {
            parentPid = stat->ppid;
        }
    }
    if (firstSight && parentPid > 0) {
        // A fork that has not exec'd runs its parent's image and reads its link as the
        // parent's reads now; a program exec'd under another name of the same file (a hard
        // link) reads its own.
        std::optional<std::string> parentPath;
        {
            std::lock_guard lock(records.mutex);
            const auto parent = records.byPid.find(static_cast<pid_t>(parentPid));
            if (parent != records.byPid.end() && parent->second.file == file) {
                parentPath = parent->second.path;
            }
        }
        std::string parentTarget;
        if (parentPath && ReadLink("/proc/" + std::to_string(parentPid) + "/exe", parentTarget) &&
            parentTarget == target) {
            path = std::move(*parentPath);
        }
    }
    {
        std::lock_guard lock(records.mutex);
        records.byPid[pid] = {startTicks, target, path, file, ++records.clock};
    }
    SweepIfDue(records);
    return path;
}

std::uint64_t ImageRecordsClock() {
    auto& records = Records();
    std::lock_guard lock(records.mutex);
    return records.clock;
}

void DropEndedImageRecords(const std::vector<ListedProcess>& listing, std::uint64_t listedAt) {
    std::unordered_set<pid_t> live;
    for (const auto& process : listing) live.insert(process.pid);
    auto& records = Records();
    std::lock_guard lock(records.mutex);
    DropEnded(records, live, listedAt);
}

bool HasImageRecord(pid_t pid) {
    auto& records = Records();
    std::lock_guard lock(records.mutex);
    return records.byPid.count(pid) != 0;
}

}  // namespace WinApi::ProcFs
