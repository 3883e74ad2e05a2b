// The path each program started from, kept per process (pid and start time) with the exec
// marks and the device and inode of the image it was read with: Linux's exe link follows a
// rename of the file, Windows keeps the path of a process for its life.

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "procfs.h"

namespace WinApi::ProcFs {

namespace {

struct ImageRecord {
    std::uint64_t startTicks = 0;
    std::uint64_t marks = 0;     // the program's exec marks; 0: none were read
    std::string link;            // the exe link as last read
    std::string path;            // the path the image started from
    std::optional<FileId> file;  // the image's device and inode
    std::uint64_t made = 0;      // the records' clock when made
};

// The start path of a program (by its exec marks), for the processes forked from it.
struct ProgramPath {
    std::string path;
    std::optional<FileId> file;
    std::size_t holders = 0;    // records of live processes running it
    std::uint64_t endedAt = 0;  // its place among the ended programs, once holders is 0
};

// The records of ended processes are dropped after every listing of /proc that a walk of
// all processes makes, and, for callers that never walk, whenever the records have doubled
// since the last look at /proc: they follow the live processes.
constexpr std::size_t kFirstSweep = 1024;
// Programs no live record runs are kept for this many, the latest, for their forks.
constexpr std::size_t kEndedPrograms = 4096;

struct ImageRecords {
    std::mutex mutex;
    std::unordered_map<pid_t, ImageRecord> byPid;
    std::unordered_map<std::uint64_t, ProgramPath> byMarks;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ended;  // marks, endedAt
    std::uint64_t endedClock = 0;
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

// A record no longer runs the program of its marks.
void Release(ImageRecords& records, const ImageRecord& record) {
    if (record.marks == 0) return;
    const auto program = records.byMarks.find(record.marks);
    if (program == records.byMarks.end() || program->second.holders == 0) return;
    if (--program->second.holders != 0) return;
    program->second.endedAt = ++records.endedClock;
    records.ended.emplace_back(record.marks, records.endedClock);
    while (records.ended.size() > kEndedPrograms) {
        const auto [marks, at] = records.ended.front();
        records.ended.pop_front();
        const auto old = records.byMarks.find(marks);
        if (old != records.byMarks.end() && old->second.holders == 0 && old->second.endedAt == at) {
            records.byMarks.erase(old);
        }
    }
}

// Records `record` for pid; the first path seen for a program stands for its forks.
void Store(ImageRecords& records, pid_t pid, ImageRecord record) {
    record.made = ++records.clock;
    if (record.marks != 0) {
        auto& program = records.byMarks[record.marks];
        if (program.holders == 0 && program.endedAt == 0) {
            program.path = record.path;
            program.file = record.file;
        }
        ++program.holders;
        program.endedAt = 0;
    }
    const auto found = records.byPid.find(pid);
    if (found != records.byPid.end()) {
        Release(records, found->second);
        found->second = std::move(record);
    } else {
        records.byPid.emplace(pid, std::move(record));
    }
}

// Drops the records of processes that are not live, made before `live` was listed.
void DropEnded(ImageRecords& records, const std::unordered_set<pid_t>& live,
               std::uint64_t listedAt) {
    // An empty listing is a failed one: /proc always lists the caller.
    if (live.empty()) return;
    for (auto it = records.byPid.begin(); it != records.byPid.end();) {
        if (it->second.made <= listedAt && live.count(it->first) == 0) {
            Release(records, it->second);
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

enum class Judgement { Same, Renamed, NewProgram };

// Whether a reading (marks, link target, file when looked at) is of the recorded program.
// Looks at files only without marks; `file` is then filled in when it was looked at.
Judgement SameProgram(const ImageRecord& record, std::uint64_t marks, const std::string& target,
                      std::optional<FileId>& file, const std::string& exeLink) {
    if (marks != 0 && record.marks != 0) {
        // One program run has one file: other marks are an exec, whatever the file (its
        // hard link included); the same marks over another file can only be a host that
        // lays every run out alike.
        if (marks != record.marks || (file && record.file && *file != *record.file)) {
            return Judgement::NewProgram;
        }
        return record.link == target ? Judgement::Same : Judgement::Renamed;
    }
    if (record.link == target && (!file || file == record.file)) return Judgement::Same;
    if (!file) file = RunningImageId(exeLink);
    if (!file || file != record.file) return Judgement::NewProgram;
    if (record.link == target) return Judgement::Same;
    // The same file under another name: renamed since, unless the name it started from
    // still names it (a hard link of it exec'd).
    return PathNamesFile(record.path, *file) == true ? Judgement::NewProgram : Judgement::Renamed;
}

// The start path of a program read for the first time: the recorded path of the program
// with its marks (a fork of it); without marks, the parent's when it runs the same file
// with its link reading as the parent's does (a fork that has not exec'd).
std::string FirstPath(ImageRecords& records, const std::string& exeLink,
                      const ProgramReading& reading) {
    const std::string own = ImageNamePath(exeLink, reading.link);
    const auto marks = reading.stat.execMarks;
    if (marks != 0) {
        std::lock_guard lock(records.mutex);
        const auto program = records.byMarks.find(marks);
        if (program != records.byMarks.end() &&
            (!program->second.file || program->second.file == reading.file)) {
            return program->second.path;
        }
        return own;
    }
    const auto parentPid = static_cast<pid_t>(reading.stat.ppid);
    if (parentPid <= 0 || !reading.file) return own;
    std::optional<ImageRecord> parent;
    {
        std::lock_guard lock(records.mutex);
        const auto found = records.byPid.find(parentPid);
        if (found != records.byPid.end()) parent = found->second;
    }
    // The parent's record must be of the process that holds its pid now and started first.
    if (!parent || parent->file != reading.file || parent->startTicks > reading.stat.startTicks) {
        return own;
    }
    const auto parentStat = ReadStat(parentPid);
    if (!parentStat || parentStat->startTicks != parent->startTicks) return own;
    std::string parentTarget;
    if (!ReadLink("/proc/" + std::to_string(parentPid) + "/exe", parentTarget) ||
        parentTarget != reading.link) {
        return own;
    }
    return parent->path;
}

}  // namespace

std::string StartImagePath(pid_t pid, std::uint64_t startTicks, std::uint64_t marks,
                           const std::string& exeLink, const std::string& target,
                           const std::optional<FileId>& running) {
    auto& records = Records();
    std::optional<ImageRecord> known;
    {
        std::lock_guard lock(records.mutex);
        if (auto* record = Find(records, pid, startTicks)) {
            // With marks, nothing is looked at: the warm path of every pass.
            if (marks != 0 && record->marks == marks &&
                (!running || !record->file || *running == *record->file)) {
                record->link = target;
                return record->path;
            }
            if (marks == 0 && record->link == target && (!running || running == record->file)) {
                return record->path;
            }
            known = *record;
        }
    }
    if (known) {
        std::optional<FileId> file = running;
        const auto judged = SameProgram(*known, marks, target, file, exeLink);
        if (judged != Judgement::NewProgram) {
            std::lock_guard lock(records.mutex);
            if (auto* record = Find(records, pid, startTicks)) {
                record->link = target;
                return record->path;
            }
        }
        // Ended, or not to be inspected: nothing to tell the image by.
        if (marks == 0 && !file) return ImageNamePath(exeLink, target);
    }
    // A new program (an exec), or a process seen for the first time: recorded from one
    // reading of one program of the process that holds the pid now.
    const std::string directory = exeLink.substr(0, exeLink.size() - 3);
    const auto reading = ReadProgram(directory);
    if (!reading || !reading->consistent || !reading->hasLink ||
        reading->stat.startTicks != startTicks ||
        (reading->stat.execMarks == 0 && !reading->file)) {
        return ImageNamePath(exeLink, target);
    }
    const std::string path = FirstPath(records, exeLink, *reading);
    {
        std::lock_guard lock(records.mutex);
        const auto found = records.byPid.find(pid);
        // Never over the record of a later holder of the pid.
        if (found == records.byPid.end() || found->second.startTicks <= startTicks) {
            Store(records, pid,
                  {startTicks, reading->stat.execMarks, reading->link, path, reading->file, 0});
        }
    }
    SweepIfDue(records);
    // The caller's reading was of this program unless another exec came in between.
    const bool callersProgram =
        marks != 0 ? marks == reading->stat.execMarks
                   : target == reading->link && (!running || running == reading->file);
    return callersProgram ? path : ImageNamePath(exeLink, target);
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
