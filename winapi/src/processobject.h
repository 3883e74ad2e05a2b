#pragma once

// The object behind a process handle, shared by process opening, creation and waits.
// A handle is the pid plus the process's start time, so it names one process even after
// its pid is reused. It holds no descriptor: a pidfd is opened for the call that needs
// one, and the start time checked after the open.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "procfs.h"
#include "winapi/handles.h"

namespace WinApi {

// The figures of /proc/<pid>/status the process queries use (kB for the Vm lines).
struct StatusFigures {
    std::optional<std::uint64_t> rssKb;
    std::optional<std::uint64_t> peakRssKb;
    std::optional<std::uint64_t> dataKb;
    std::optional<std::uint64_t> stackKb;
    std::optional<std::uint64_t> effectiveUid;
    char state = '?';  // of the State line: 'Z' for a zombie
};

StatusFigures ParseStatusFigures(std::string_view status);

// The exit code of one of the layer's children, set by the reaper. It lives while a
// handle on the child or the reaper holds it.
struct ChildExit {
    ChildExit(pid_t pid, std::uint64_t startTicks);
    ~ChildExit();
    ChildExit(const ChildExit&) = delete;
    ChildExit& operator=(const ChildExit&) = delete;

    const pid_t pid;
    const std::uint64_t startTicks;
    // -1 until known; then the exit code in the low 32 bits and the signal that ended the
    // child (0: it exited) above them, so that both are set at once.
    std::atomic<std::int64_t> code{-1};

    std::optional<DWORD> Code() const;
    std::optional<DWORD> Signal() const;
    // Keeps the first end given.
    void Set(DWORD exitCode, DWORD signal = 0);
};

// A new record for a child the layer just started.
std::shared_ptr<ChildExit> TrackChild(pid_t pid, std::uint64_t startTicks);
// The record of a child while anything holds it; null otherwise.
std::shared_ptr<ChildExit> FindChild(pid_t pid, std::uint64_t startTicks);

class ProcessObject : public WaitableObject {
public:
    ProcessObject(pid_t pid, std::uint64_t startTicks, DWORD access,
                  std::shared_ptr<ChildExit> child = nullptr);
    ProcessObject(const ProcessObject&) = delete;
    ProcessObject& operator=(const ProcessObject&) = delete;

    HandleKind Kind() const override { return HandleKind::Process; }
    // No descriptor is held between waits.
    int WaitDescriptor() const override { return -1; }
    // A pidfd for the wait, or an always-readable descriptor once the process has ended;
    // -1 (errno set) when no pidfd can be opened.
    int BeginWait() override;
    void EndWait(int fd) override;
    // A wait saw the process end.
    bool ConsumeSignal() override;

    // A pidfd on this very process; -1 with errno ESRCH once it has ended and its pid
    // may name another.
    int OpenPidfd() const;
    // True once the process has ended (also while it is a zombie). Reads its stat; when it
    // is still running, `stat` (if given) receives that reading.
    bool HasEnded(std::optional<ProcFs::Stat>* stat = nullptr) const;
    // True once a call has seen the process end (it stays ended).
    bool KnownEnded() const { return ended_.load(std::memory_order_relaxed); }

    const pid_t pid;
    const std::uint64_t startTicks;  // field 22 of /proc/<pid>/stat
    const DWORD access;
    const std::shared_ptr<ChildExit> child;  // for the layer's own children

    // Figures read for this handle, kept for a moment so that the queries one pass makes of
    // a process (times, memory, owner) read each file once. Times are CLOCK_MONOTONIC ns;
    // statAt is also when the handle last read the process's stat and found it running.
    struct RecentFigures {
        std::int64_t statAt = std::numeric_limits<std::int64_t>::min();
        std::int64_t statusAt = std::numeric_limits<std::int64_t>::min();
        std::optional<ProcFs::Stat> stat;
        std::optional<StatusFigures> status;
    };
    std::mutex recentMutex;
    RecentFigures recent;

private:
    mutable std::atomic<bool> ended_{false};
};

// Figures read less than this long ago stand for a query made now: a tenth of the clock
// tick that /proc counts CPU times in.
constexpr std::int64_t kRecentNs = 1000000;
// CLOCK_MONOTONIC in ns.
std::int64_t MonotonicNs();

// This thread's latest reading of one process, made by a snapshot walk: the process query
// that follows it within kRecentNs (opening that process, reading its image) stands on it
// instead of reading the same files again.
struct ProcessReading {
    pid_t pid = 0;
    std::int64_t at = 0;
    ProcFs::Stat stat;
    bool hasImage = false;
    std::string image;                        // target of /proc/<pid>/exe
    int imageError = 0;                       // errno of its read when there is none
    std::optional<ProcFs::ImageFacts> facts;  // of the image, read after the link
};
ProcessReading& ThisThreadsReading();

// The processes this thread's latest snapshot walk read: the start time of each and the id
// of its /proc directory as the walk listed it (none: unknown). A process whose directory
// still has that id is the one listed, still running, so the one the walk read (see
// ProcFs::FileIdOf): a query of it may stand on the walk's start time instead of reading
// stat again. Replaced by each walk, so it holds at most the processes of one.
struct WalkedProcess {
    std::uint64_t startTicks = 0;
    std::optional<ProcFs::FileId> directory;
};
std::unordered_map<pid_t, WalkedProcess>& ThisThreadsWalk();

// The latest reading of `pid` when it is recent; null otherwise.
const ProcessReading* RecentReading(pid_t pid);
// The process this thread last opened or queried through a process handle (0: none).
pid_t& LastQueriedProcess();

// On Windows an open handle keeps its process's pid from being reused. The layer keeps
// that for the thread that used the handle: a command naming a pid names the process of
// the handle this thread used last on that pid, while that handle is open. One pin per
// pid; the pins of closed handles go once there are many, and their number is capped.
void PinProcess(HANDLE handle, pid_t pid, std::uint64_t startTicks);
// The start time of the process this thread's pin on `pid` names while its handle is open.
std::optional<std::uint64_t> PinnedStartTicks(pid_t pid);

// For DuplicateHandle: nothing when `source` is not a process handle; otherwise the
// duplicate's object, or null (last error set) when the access asked for is refused.
// Without DUPLICATE_SAME_ACCESS the duplicate names the same process with the access
// asked for, checked as OpenProcess checks it.
std::optional<std::shared_ptr<HandleObject>> DuplicateProcessObject(HANDLE source, DWORD access,
                                                                    DWORD options);

// A pidfd on the process with this pid and start time; -1 with errno ESRCH once it has
// ended and its pid may name another.
int OpenIdentifiedPidfd(pid_t pid, std::uint64_t startTicks);

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat),
// or nothing when the process does not exist or its stat cannot be read.
std::optional<std::uint64_t> ReadProcessStartTicks(pid_t pid);

// Lets the process use every descriptor its hard limit allows (once).
void RaiseDescriptorLimit();
struct DescriptorLimit {
    std::uint64_t soft;
    std::uint64_t hard;
};
// The limit from before the raise, which the layer's children get back; nothing when
// it was not raised.
std::optional<DescriptorLimit> OriginalDescriptorLimit();

// The exit code of one of the layer's children while its record lives.
std::optional<DWORD> ChildExitCode(pid_t pid, std::uint64_t startTicks);

}  // namespace WinApi
