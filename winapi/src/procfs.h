#pragma once

// Bounded readers of /proc for the process area. Everything read here comes from the
// host and is parsed defensively: sizes are capped, numbers range-checked.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace WinApi::ProcFs {

// Reads a whole file of at most `limit` bytes (the rest is dropped). errno on failure.
bool ReadFile(const std::string& path, std::string& text, std::size_t limit = 16384);

// The target of a symbolic link such as /proc/<pid>/exe. errno on failure.
bool ReadLink(const std::string& path, std::string& target);

// The fields of /proc/<pid>/stat the layer uses (numbers as in proc(5)).
struct Stat {
    std::string comm;  // field 2 without its parentheses
    char state = '?';
    std::int64_t ppid = 0;
    std::int64_t session = 0;  // field 6: the session id
    std::uint64_t flags = 0;   // field 9: PF_* bits of the kernel
    std::uint64_t minflt = 0;
    std::uint64_t majflt = 0;
    std::uint64_t utime = 0;  // clock ticks
    std::uint64_t stime = 0;
    std::uint64_t numThreads = 0;
    std::uint64_t startTicks = 0;  // clock ticks since boot
    // The program's exec marks (see ExecMarks); 0 when hidden or not laid out yet.
    std::uint64_t execMarks = 0;
    // The layout is hidden from this process (another user's, without the right to trace).
    bool layoutHidden = false;
};

std::optional<Stat> ParseStat(std::string_view text);

// PF_FORKNOEXEC of Stat::flags: forked and not exec'd since. Only the kernel sets it, at a
// fork, and clears it, at an exec: a process that shows it runs the program its parent ran
// when it forked it.
constexpr std::uint64_t kForkNoExec = 0x00000040;

// Where a program's code, stack, data and heap lie (fields 26-28 and 45-47 of stat), folded
// into one number. Every exec lays them out afresh at random places (address-space
// randomisation), a fork keeps them and a rewrite of the command line leaves them alone. A
// process can also set them for itself (prctl PR_SET_MM_MAP): other marks tell that an exec
// happened, the same marks never tell that none did. 0 when any is hidden (1 or 0 for
// another user's process), not laid out yet (an exec under way), or when the host does not
// randomise addresses (every run of one file would then have the same marks).
std::uint64_t ExecMarks(std::uint64_t startCode, std::uint64_t endCode, std::uint64_t startStack,
                        std::uint64_t startData, std::uint64_t endData, std::uint64_t startBrk);

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// Reads and parses /proc/<pid>/stat; nothing (errno set) when it cannot be read or parsed.
std::optional<Stat> ReadStat(pid_t pid);

// The device and inode of a file (a process's directory: /proc/<pid>, or a copy of it),
// looked at without reading it; nothing when there is none. /proc gives each process's
// directory an inode of its own, and a process that later takes the pid gets another, so
// the same id as when the directory was listed says the process listed then still runs.
std::optional<FileId> FileIdOf(const std::string& path);

// The first number of a "Name:\t..." line of /proc/<pid>/status (kB for Vm lines);
// `index` picks a later number on the line (Uid: real, effective, saved, filesystem).
std::optional<std::uint64_t> StatusNumber(std::string_view status, std::string_view name,
                                          std::size_t index = 0);

// The value of a "name: value" line of /proc/<pid>/io.
std::optional<std::uint64_t> IoNumber(std::string_view io, std::string_view name);

// Ids of the processes (thread-group leaders) in /proc, ascending.
std::vector<pid_t> ListProcessIds();

// The processes in /proc, ascending, each with the id of its directory as listed (the
// listing gives it at no further cost).
struct ListedProcess {
    pid_t pid = 0;
    FileId directory;
};
std::vector<ListedProcess> ListProcesses();

std::uint64_t TicksPerSecond();
// The boot time in Unix seconds ("btime" of /proc/stat), read once. Every creation time the
// layer gives counts from it: a step of the wall clock moves btime, and a process must keep
// its creation time (part of its identity) for its life, alike in every call that reports it.
std::uint64_t BootTimeSeconds();
// The kernel's id of this boot (/proc/sys/kernel/random/boot_id), read once; empty
// when unreadable.
std::string BootId();

// FILETIME ticks (100 ns since 1601) of a start time given in clock ticks since boot: the
// one conversion for every creation time the layer reports.
std::uint64_t StartTicksToFileTime(std::uint64_t startTicks);
// 100-ns units of a CPU time given in clock ticks.
std::uint64_t TicksTo100ns(std::uint64_t ticks);
// FILETIME ticks of a moment given in ns since boot (CLOCK_BOOTTIME, which start times count
// in): the same base as StartTicksToFileTime, so that an exit compares exactly with a creation
// up to the clock tick that start times are cut to.
std::uint64_t BootNsToFileTime(std::uint64_t bootNs);
// CLOCK_BOOTTIME now, in ns.
std::uint64_t BootNsNow();
// A CLOCK_MONOTONIC moment (as the kernel stamps its process events) in ns since boot. The
// clocks part only while the host is suspended: a suspend between the moment and the call
// puts the result later than it was.
std::uint64_t MonotonicToBootNs(std::uint64_t monotonicNs);

// The path that names a process's image: the target of its exe link (/proc/<pid>/exe), the
// path it started from, whatever became of the file since. The kernel puts " (deleted)"
// after the path of an image whose name is gone; it is dropped once, unless the file at the
// path as read is the running image itself (a name that really ends so). The link count is
// no test: a removed image may keep a link elsewhere, and a decoy may sit at the suffixed name.
std::string ImageNamePath(const std::string& exeLink, const std::string& target);

// The device and inode of the running image that an exe link reaches, from what the kernel
// holds (no file system is asked); nothing (errno set) when the link cannot be followed.
std::optional<FileId> RunningImageId(const std::string& exeLink);

// What the kernel holds of a running image's file, none of which the process can set for
// itself: the file (device and inode; changing a process's exe file needs a capability),
// the inode's birth (which tells a new file put on a freed inode), and the content stamp:
// change time (moves with every change of content or status and cannot be set back),
// modification time and size. A running image cannot be opened for writing, so its content
// changes only while no process runs it.
struct ImageFacts {
    FileId file;
    std::uint64_t birthNs = 0;  // 0: the file system keeps no birth time
    std::int64_t changedNs = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t size = 0;
    bool operator==(const ImageFacts&) const = default;
};

// The facts of the running image an exe link reaches, read with one statx that asks no file
// system (AT_STATX_DONT_SYNC); nothing (errno set) when the link cannot be followed.
std::optional<ImageFacts> RunningImageFacts(const std::string& exeLink);
// The same of an open file (an O_PATH descriptor will do), as the kernel holds them.
std::optional<ImageFacts> OpenFileFacts(int fd);

// Whether `now` (read with exe link text `nowLink`) shows another program than `was` (read
// with `wasLink`) by what the process cannot set: another file, a new file on the same
// inode, other content (modification time or size), or a change of status while the link
// read alike (content rewritten while the process ran something else, then run again; or a
// chmod or a new link of the running image, taken for an exec too). A rename changes the
// change time and the link text, and is not told here.
bool ImageChanged(const ImageFacts& was, const std::string& wasLink, const ImageFacts& now,
                  const std::string& nowLink);

// The value ImageFacts fold into for a caller that compares programs (0 for none): equal
// for one file with unchanged content.
std::uint64_t ImageStamp(const ImageFacts& facts);

// Whether the file at hostPath is `file`; nothing when there is no file there.
std::optional<bool> PathNamesFile(const std::string& hostPath, const FileId& file);

// One reading of one program of one process: its stat, then its exe link and image facts
// (and its personality when asked), then its stat again, taken again (at most 3 times) while
// an exec or a new holder of the pid came in between. `directory`: the process's /proc
// directory, ending with '/'.
struct ProgramReading {
    Stat stat;
    bool hasLink = false;
    int linkError = 0;  // errno of the failed link read or look at the image
    std::string link;
    std::optional<ImageFacts> facts;
    bool consistent = false;  // the stat after the link read as the one before
    // Its marks are laid out at random: the host randomises addresses and the process's
    // personality does not turn it off (ADDR_NO_RANDOMIZE: setarch -R, a debugger, inherited
    // by its children), so equal marks may name one program run. Read only when asked.
    bool randomised = false;
};
std::optional<ProgramReading> ReadProgram(const std::string& directory,
                                          bool withPersonality = false);

// Whether a personality (/proc/<pid>/personality, hexadecimal) lays programs out at random;
// false when it cannot be read.
bool PersonalityRandomises(std::string_view text);

// The path that names the image of the process (pid, startTicks) whose stat showed `marks`
// and whose exe link then read `target`: the path its program started from, as Windows keeps
// it for the life of the process whatever is done to the file since (replaced, removed,
// renamed aside). The layer records, for each program it sees, that path with its exec marks,
// its link text and its image facts. A later reading is of the recorded program unless the
// marks differ (an exec; a process may set its own marks, so equal marks prove nothing) or
// the image facts tell another program (see ImageChanged); a link that reads otherwise over
// the same content is a rename, unless the name it read before still names the file (a
// hard link exec'd) or was a removed name. A process that has exec'd runs a program of its
// own: its path is its link's. A fork that has not exec'd (PF_FORKNOEXEC, which only the
// kernel sets) runs the program its parent ran when it forked, and takes that program's
// path when its reading is of it: the programs the kernel's fork report named (see
// NoteFork), else its parent's current or previous program, else, without a fork report
// (the poll; its parent ended or exec'd since), the program recorded with its marks (when
// randomised) in its own session. Records are written only from one consistent reading
// (ReadProgram) of the process that holds the pid now. `running`: the image facts when the
// caller has read them with the marks. Records of ended processes are dropped as new ones
// come; the paths of the 4,096 latest ended programs with randomised marks are kept for
// their forks.
std::string StartImagePath(pid_t pid, std::uint64_t startTicks, std::uint64_t marks,
                           const std::string& exeLink, const std::string& target,
                           const std::optional<ImageFacts>& running = std::nullopt);
// The kernel's connector told, in its order, of a fork of `parent` into `child`: the child
// runs, until it execs, the program its parent runs now (or ran just before its latest exec).
void NoteFork(pid_t parent, pid_t child);
// The connector told of an exec or an exit of pid: it runs no forked program any more.
void NoteExecOrExit(pid_t pid);
// Fork reports were lost, or no longer come: forks from now on are judged without them.
void ForgetForks();
// The records' clock; a listing of /proc taken after reading it lists every process
// recorded before.
std::uint64_t ImageRecordsClock();
// Drops the records of the processes that a full listing taken at `listedAt` (the clock
// when it began) does not hold: they have ended.
void DropEndedImageRecords(const std::vector<ListedProcess>& listing, std::uint64_t listedAt);
// Whether the layer holds a start path for the pid (for tests).
bool HasImageRecord(pid_t pid);
// The last component of a path.
std::string LastComponent(const std::string& path);

// Whether the file at hostPath is the running image that the exe link reaches (same device
// and inode), not a file put at its path since. Nothing (errno set) when the link cannot be
// followed: the process has ended or is a kernel thread, or it may not be inspected; or
// (ETIMEDOUT) when the file system of hostPath did not answer in a bounded time.
std::optional<bool> IsRunningImage(const std::string& exeLink, const std::string& hostPath);

// pidfd calls (errno on failure). A pidfd polls readable once its process has ended.
int PidfdOpen(pid_t pid);
int PidfdSendSignal(int pidfd, int signal);
bool PidfdEnded(int pidfd);

}  // namespace WinApi::ProcFs
