// The path each program started from, kept per process (pid and start time) with the exec
// marks, the exe link text and the image facts it was read with: Linux's exe link follows a
// rename of the file, Windows keeps the path of a process for its life.

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "procfs.h"

namespace WinApi::ProcFs {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// One program run as recorded.
struct Program {
    std::string path;         // the path it started from
    std::string link;         // the exe link as last read
    std::uint64_t marks = 0;  // its exec marks as read; 0: none
    ImageFacts facts;         // its image as last read
};

struct ImageRecord {
    std::uint64_t startTicks = 0;
    Program program;
    // The program it ran before its latest exec: a fork reported late may run it.
    std::optional<Program> previous;
    bool indexed = false;    // counted among the holders of its marks' program
    std::uint64_t made = 0;  // the records' clock when made
};

// A program whose marks were laid out at random, as its first process was recorded, for the
// forks of it that are first seen after their forking process has ended or exec'd.
struct MarkedProgram {
    Program program;
    std::int64_t session = 0;  // the session of its first process
    pid_t leader = 0;          // that process, which may lead a session of its own since
    std::uint64_t startTicks = 0;
    std::size_t holders = 0;    // records of live processes running it
    std::uint64_t endedAt = 0;  // its place among the ended programs, once holders is 0
};

// A fork the kernel told of: the programs its parent ran then.
struct Fork {
    std::vector<Program> programs;
    std::uint64_t at = 0;  // the records' clock
};

// The records of ended processes are dropped after every listing of /proc that a walk of
// all processes makes, and, for callers that never walk, whenever the records have doubled
// since the last look at /proc: they follow the live processes.
constexpr std::size_t kFirstSweep = 1024;
// Programs no live record runs are kept for this many, the latest, for their forks.
constexpr std::size_t kEndedPrograms = 4096;
// Forks told of and not read yet; past this (a storm the reader does not keep up with) the
// reports are forgotten and those forks are judged without them.
constexpr std::size_t kMaxForks = 65536;

struct ImageRecords {
    std::mutex mutex;
    std::unordered_map<pid_t, ImageRecord> byPid;
    std::unordered_map<std::uint64_t, MarkedProgram> byMarks;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ended;  // marks, endedAt
    std::unordered_map<pid_t, Fork> forks;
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
void Release(ImageRecords& records, ImageRecord& record) {
    if (!record.indexed) return;
    record.indexed = false;
    const auto marks = record.program.marks;
    const auto program = records.byMarks.find(marks);
    if (program == records.byMarks.end() || program->second.holders == 0) return;
    if (--program->second.holders != 0) return;
    program->second.endedAt = ++records.endedClock;
    records.ended.emplace_back(marks, records.endedClock);
    while (records.ended.size() > kEndedPrograms) {
        const auto [oldMarks, at] = records.ended.front();
        records.ended.pop_front();
        const auto old = records.byMarks.find(oldMarks);
        if (old != records.byMarks.end() && old->second.holders == 0 && old->second.endedAt == at) {
            records.byMarks.erase(old);
        }
    }
}

// Records `program` for the process (pid, startTicks); the first program recorded with
// randomised marks stands for those marks.
void Store(ImageRecords& records, pid_t pid, std::uint64_t startTicks, Program program,
           bool randomised, std::int64_t session) {
    ImageRecord record;
    record.startTicks = startTicks;
    record.made = ++records.clock;
    if (randomised && program.marks != 0) {
        auto& marked = records.byMarks[program.marks];
        if (marked.holders == 0 && marked.endedAt == 0) {
            marked.program = program;
            marked.session = session;
            marked.leader = pid;
            marked.startTicks = startTicks;
        }
        ++marked.holders;
        marked.endedAt = 0;
        record.indexed = true;
    }
    record.program = std::move(program);
    const auto found = records.byPid.find(pid);
    if (found != records.byPid.end()) {
        if (found->second.startTicks == startTicks) record.previous = found->second.program;
        Release(records, found->second);
        found->second = std::move(record);
    } else {
        records.byPid.emplace(pid, std::move(record));
    }
    // Its own record names what its forks run from now on.
    records.forks.erase(pid);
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
    for (auto it = records.forks.begin(); it != records.forks.end();) {
        if (it->second.at <= listedAt && live.count(it->first) == 0) {
            it = records.forks.erase(it);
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
        if (records.sweeping || records.byPid.size() + records.forks.size() < records.sweepAt) {
            return;
        }
        records.sweeping = true;
        listedAt = records.clock;
    }
    std::unordered_set<pid_t> live;
    for (const auto& process : ListProcesses()) live.insert(process.pid);
    std::lock_guard lock(records.mutex);
    DropEnded(records, live, listedAt);
    records.sweepAt = std::max(kFirstSweep, (records.byPid.size() + records.forks.size()) * 2);
    records.sweeping = false;
}

enum class Judgement { Same, Renamed, NewProgram };

// Whether a reading (marks, link text, image facts) is of the recorded program. Other marks
// are an exec; equal marks prove nothing (a process may set its own). Facts the process
// cannot set tell another program (ImageChanged). A link that reads otherwise over the same
// content is a rename, unless the name read before was a removed one (a removed name cannot
// be renamed) or still names the file (a hard link of it was exec'd): the one look at a
// file system here, bounded in time.
Judgement Judge(const Program& recorded, std::uint64_t marks, const std::string& link,
                const ImageFacts& facts) {
    if (marks != 0 && recorded.marks != 0 && marks != recorded.marks) return Judgement::NewProgram;
    if (ImageChanged(recorded.facts, recorded.link, facts, link)) return Judgement::NewProgram;
    if (link == recorded.link) return Judgement::Same;
    if (recorded.link.ends_with(kDeleted)) return Judgement::NewProgram;
    return PathNamesFile(recorded.link, facts.file) == true ? Judgement::NewProgram
                                                            : Judgement::Renamed;
}

// The start path of a program read for the first time (a process first seen, or an exec).
// A process that has exec'd runs a program of its own, named by its link. A fork that has
// not exec'd runs the program its parent ran when it forked it, and takes that program's
// path when its reading is of it: a program the kernel's fork report named; else its
// parent's, now or before its latest exec (the parent still the process the record was made
// for, and started first); else, only without a fork report (its parent has ended or exec'd
// before the poll saw it), the program recorded with its marks, laid out at random, in its
// own session (or the one its first process led since), started first.
std::string FirstPath(ImageRecords& records, pid_t pid, const std::string& exeLink,
                      const ProgramReading& reading) {
    const std::string own = ImageNamePath(exeLink, reading.link);
    const auto& stat = reading.stat;
    if ((stat.flags & kForkNoExec) == 0 || !reading.facts) return own;
    const auto inherits = [&](const Program& program) {
        return Judge(program, stat.execMarks, reading.link, *reading.facts) !=
               Judgement::NewProgram;
    };

    std::optional<std::vector<Program>> told;
    {
        std::lock_guard lock(records.mutex);
        const auto found = records.forks.find(pid);
        if (found != records.forks.end()) told = found->second.programs;
    }
    if (told) {
        for (const auto& program : *told) {
            if (inherits(program)) return program.path;
        }
    }

    const auto parentPid = static_cast<pid_t>(stat.ppid);
    std::optional<ImageRecord> parent;
    if (parentPid > 0) {
        std::lock_guard lock(records.mutex);
        const auto found = records.byPid.find(parentPid);
        if (found != records.byPid.end()) parent = found->second;
    }
    if (parent && parent->startTicks <= stat.startTicks) {
        const auto parentStat = ReadStat(parentPid);
        if (parentStat && parentStat->startTicks == parent->startTicks) {
            if (inherits(parent->program)) return parent->program.path;
            if (parent->previous && inherits(*parent->previous)) return parent->previous->path;
        }
    }
    if (told || !reading.randomised) return own;

    std::optional<MarkedProgram> marked;
    {
        std::lock_guard lock(records.mutex);
        const auto found = records.byMarks.find(stat.execMarks);
        if (found != records.byMarks.end()) marked = found->second;
    }
    if (marked && (stat.session == marked->session || stat.session == marked->leader) &&
        marked->startTicks <= stat.startTicks && inherits(marked->program)) {
        return marked->program.path;
    }
    return own;
}

}  // namespace

std::string StartImagePath(pid_t pid, std::uint64_t startTicks, std::uint64_t marks,
                           const std::string& exeLink, const std::string& target,
                           const std::optional<ImageFacts>& running) {
    auto& records = Records();
    // One look at what the kernel holds of the image; no file system is asked.
    const std::optional<ImageFacts> facts = running ? running : RunningImageFacts(exeLink);
    std::optional<Program> known;
    {
        std::lock_guard lock(records.mutex);
        if (auto* record = Find(records, pid, startTicks)) {
            auto& program = record->program;
            // Nothing changed since the last reading: the warm path of every pass.
            if (facts && *facts == program.facts && target == program.link &&
                (marks == 0 || program.marks == 0 || marks == program.marks)) {
                if (program.marks == 0) program.marks = marks;
                return program.path;
            }
            if (!facts) {
                // Ended, or not to be inspected: nothing to tell the image by.
                return target == program.link ? program.path : ImageNamePath(exeLink, target);
            }
            known = program;
        }
    }
    if (known) {
        if (Judge(*known, marks, target, *facts) != Judgement::NewProgram) {
            std::lock_guard lock(records.mutex);
            if (auto* record = Find(records, pid, startTicks)) {
                record->program.link = target;
                record->program.facts = *facts;
                if (record->program.marks == 0) record->program.marks = marks;
                return record->program.path;
            }
        }
    }
    // A new program (an exec), or a process seen for the first time: recorded from one
    // reading of one program of the process that holds the pid now.
    const std::string directory = exeLink.substr(0, exeLink.size() - 3);
    const auto reading = ReadProgram(directory, true);
    if (!reading || !reading->consistent || !reading->hasLink || !reading->facts ||
        reading->stat.startTicks != startTicks) {
        return ImageNamePath(exeLink, target);
    }
    if (known && (reading->stat.flags & kForkNoExec) != 0) {
        // Not exec'd since its fork, so not since it was recorded: the same program, whatever
        // was done to its file or its marks.
        std::lock_guard lock(records.mutex);
        if (auto* record = Find(records, pid, startTicks)) {
            record->program.link = reading->link;
            record->program.facts = *reading->facts;
            return record->program.path;
        }
    }
    const std::string path = FirstPath(records, pid, exeLink, *reading);
    {
        std::lock_guard lock(records.mutex);
        const auto found = records.byPid.find(pid);
        // Never over the record of a later holder of the pid.
        if (found == records.byPid.end() || found->second.startTicks <= startTicks) {
            Store(records, pid, startTicks,
                  {path, reading->link, reading->stat.execMarks, *reading->facts},
                  reading->randomised, reading->stat.session);
        }
    }
    SweepIfDue(records);
    // The caller's reading was of this program unless another exec came in between.
    const bool callersProgram = (marks == 0 || marks == reading->stat.execMarks) &&
                                target == reading->link && (!facts || *facts == *reading->facts);
    return callersProgram ? path : ImageNamePath(exeLink, target);
}

void NoteFork(pid_t parent, pid_t child) {
    auto& records = Records();
    std::lock_guard lock(records.mutex);
    Fork fork;
    fork.at = ++records.clock;
    const auto parentFork = records.forks.find(parent);
    const auto parentRecord = records.byPid.find(parent);
    if (parentFork != records.forks.end() && (parentRecord == records.byPid.end() ||
                                              parentRecord->second.made < parentFork->second.at)) {
        // Not read since its own fork: it runs what it was forked with.
        fork.programs = parentFork->second.programs;
    } else if (parentRecord != records.byPid.end()) {
        fork.programs.push_back(parentRecord->second.program);
        if (parentRecord->second.previous) fork.programs.push_back(*parentRecord->second.previous);
    }
    records.forks.erase(child);
    if (fork.programs.empty()) return;
    if (records.forks.size() >= kMaxForks) records.forks.clear();
    records.forks.emplace(child, std::move(fork));
}

void NoteExecOrExit(pid_t pid) {
    auto& records = Records();
    std::lock_guard lock(records.mutex);
    records.forks.erase(pid);
}

void ForgetForks() {
    auto& records = Records();
    std::lock_guard lock(records.mutex);
    records.forks.clear();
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
