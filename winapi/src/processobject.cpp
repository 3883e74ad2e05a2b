/*
 * Implements the process handle object, which names one process by its pid plus start ticks and
 * opens a pidfd only for the call that needs it, checking the start time after the open. Waits
 * poll that pidfd, or a shared always-readable eventfd once the process is gone, and an atomic
 * flag latches the first sighting of its end. Thread-local state keeps the latest snapshot
 * reading, the latest walk, and pins that tie a pid to the handle this thread last used on it.
 * Process-wide, a mutex-guarded registry maps pid and start time to weak child exit records, and
 * the descriptor limit is raised once, keeping the old limit for children.
 */
#include "processobject.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace WinApi {

ProcessObject::ProcessObject(pid_t pid_, std::uint64_t startTicks_, DWORD access_,
                             std::shared_ptr<ChildExit> child_)
    : pid(pid_), startTicks(startTicks_), access(access_), child(std::move(child_)) {}

int ProcessObject::OpenPidfd() const {
    return OpenIdentifiedPidfd(pid, startTicks);
}

// The pidfd is opened before the start time is read: held open, it keeps the pid from being
// reused, so a matching start time proves the fd is on the right process. Reading first would
// leave a gap in which the pid could pass to another process.
int OpenIdentifiedPidfd(pid_t pid, std::uint64_t startTicks) {
    const int fd = ProcFs::PidfdOpen(pid);
    if (fd < 0) {
        // EINVAL is reported as ESRCH, so callers treat both as the process being gone.
        if (errno == EINVAL) errno = ESRCH;
        return -1;
    }
    // While the pidfd is open the pid stays with its process (a zombie included): the
    // start time read now tells whether it is this one.
    const auto now = ReadProcessStartTicks(pid);
    // A stat that cannot be read counts as a mismatch, and the fd is closed so it does not leak.
    if (!now || *now != startTicks) {
        ::close(fd);
        errno = ESRCH;
        return -1;
    }
    return fd;
}

bool ProcessObject::HasEnded(std::optional<ProcFs::Stat>* reading) const {
    if (KnownEnded()) return true;
    auto stat = ProcFs::ReadStat(pid);
    // A read that failed for want of descriptors or memory tells nothing lasting.
    if (!stat && errno != ENOENT && errno != ESRCH && errno != EINVAL) return true;
    bool ended = !stat || stat->startTicks != startTicks;
    if (!ended && (stat->state == 'Z' || stat->state == 'X')) {
        // A zombie leader may still have running threads: the pidfd tells.
        const int fd = OpenPidfd();
        // A pidfd that cannot be opened also counts as ended.
        ended = fd < 0 || ProcFs::PidfdEnded(fd);
        if (fd >= 0) ::close(fd);
    }
    if (ended) {
        // Only the flag itself is published, so relaxed order suffices; once set, every later call
        // returns at the first check.
        ended_.store(true, std::memory_order_relaxed);
        return true;
    }
    // The stat is handed out only for a running process, so a caller can keep it as a fresh
    // reading.
    if (reading != nullptr) *reading = std::move(stat);
    return false;
}

bool ProcessObject::ConsumeSignal() {
    ended_.store(true, std::memory_order_relaxed);
    return true;
}

namespace {

// Readable for ever: what a wait polls once its process has ended.
int SignalledDescriptor() {
    // Created once, thread-safely, with a counter of 1 and never read, so it stays readable for
    // every later wait.
    static const int fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

}  // namespace

int ProcessObject::BeginWait() {
    const int fd = OpenPidfd();
    // A pidfd, or any error other than ESRCH, goes back as is; only a vanished process gets the
    // signalled descriptor, so its wait completes at once.
    if (fd >= 0 || errno != ESRCH) return fd;
    return SignalledDescriptor();
}

void ProcessObject::EndWait(int fd) {
    // The shared eventfd is never closed, since every later wait on an ended process reuses it.
    if (fd >= 0 && fd != SignalledDescriptor()) ::close(fd);
}

std::int64_t MonotonicNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // E.g. 2 s and 5 ns give 2000000005; int64 nanoseconds cover about 292 years.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

ProcessReading& ThisThreadsReading() {
    thread_local ProcessReading reading;
    return reading;
}

std::unordered_map<pid_t, WalkedProcess>& ThisThreadsWalk() {
    thread_local std::unordered_map<pid_t, WalkedProcess> walk;
    return walk;
}

const ProcessReading* RecentReading(pid_t pid) {
    const auto& reading = ThisThreadsReading();
    // A pid of 0 or below never matches, so the default reading is never used. E.g. a reading at
    // 10000000 is recent at 10999999 (difference 999999) and stale at 11000000.
    if (pid <= 0 || reading.pid != pid || MonotonicNs() - reading.at >= kRecentNs) return nullptr;
    return &reading;
}

pid_t& LastQueriedProcess() {
    thread_local pid_t pid = 0;
    return pid;
}

namespace {

struct Pin {
    HANDLE handle = nullptr;
    std::uint64_t startTicks = 0;
    // Comes from ++count, so it is unique within the thread and orders pins by when they were set.
    std::uint64_t used = 0;  // the thread's pin count when it was set
};

// Past this many pins, those whose handle was closed go; pins of open handles are kept up
// to kMaxPins, the least recently set going first beyond it.
constexpr std::size_t kPinsChecked = 256;
constexpr std::size_t kMaxPins = 4096;

struct Pins {
    std::unordered_map<pid_t, Pin> byPid;
    std::uint64_t count = 0;
    std::size_t checkPast = kPinsChecked;
};

Pins& ThisThreadsPins() {
    thread_local Pins pins;
    return pins;
}

// The handle still names the process the pin was set for.
bool IsOpen(pid_t pid, const Pin& pin) {
    // Checking pid and start time keeps a handle value reused for another process from counting.
    const auto object = LookupHandleAs<ProcessObject>(pin.handle);
    return object != nullptr && object->pid == pid && object->startTicks == pin.startTicks;
}

void Trim(Pins& pins) {
    std::erase_if(pins.byPid, [](const auto& entry) { return !IsOpen(entry.first, entry.second); });
    if (pins.byPid.size() > kMaxPins) {
        std::vector<std::uint64_t> uses;
        uses.reserve(pins.byPid.size());
        for (const auto& entry : pins.byPid) uses.push_back(entry.second.used);
        // Keeps the latest three quarters of the cap, so that trims stay rare.
        const std::size_t drop = pins.byPid.size() - kMaxPins * 3 / 4;
        std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                         uses.end());
        const std::uint64_t oldestKept = uses[drop - 1] + 1;
        std::erase_if(pins.byPid,
                      [&](const auto& entry) { return entry.second.used < oldestKept; });
    }
    // The next trim waits until the map has about doubled: 100 survivors give 256, 3072 give 4096.
    pins.checkPast = std::clamp(pins.byPid.size() * 2, kPinsChecked, kMaxPins);
}

}  // namespace

void PinProcess(HANDLE handle, pid_t pid, std::uint64_t startTicks) {
    auto& pins = ThisThreadsPins();
    // A later pin on the same pid replaces the earlier one.
    pins.byPid[pid] = {handle, startTicks, ++pins.count};
    if (pins.byPid.size() > pins.checkPast) Trim(pins);
}

std::optional<std::uint64_t> PinnedStartTicks(pid_t pid) {
    const auto& pins = ThisThreadsPins();
    const auto found = pins.byPid.find(pid);
    // A pin whose handle was closed gives nothing even before a trim removes it.
    if (found == pins.byPid.end() || !IsOpen(pid, found->second)) return std::nullopt;
    return found->second.startTicks;
}

std::optional<std::uint64_t> ReadProcessStartTicks(pid_t pid) {
    const auto stat = ProcFs::ReadStat(pid);
    if (!stat) return std::nullopt;
    return stat->startTicks;
}

StatusFigures ParseStatusFigures(std::string_view status) {
    StatusFigures figures;
    figures.rssKb = ProcFs::StatusNumber(status, "VmRSS");
    figures.peakRssKb = ProcFs::StatusNumber(status, "VmHWM");
    figures.dataKb = ProcFs::StatusNumber(status, "VmData");
    figures.stackKb = ProcFs::StatusNumber(status, "VmStk");
    // The second number of the Uid line, which /proc lays out as real, effective, saved,
    // filesystem.
    figures.effectiveUid = ProcFs::StatusNumber(status, "Uid", 1);
    // Searching with the newline ties the match to a line start; 7 is the length of "\nState:".
    // Without the line, state stays '?'.
    if (const auto at = status.find("\nState:"); at != std::string_view::npos) {
        const auto value = status.find_first_not_of(" \t", at + 7);
        if (value != std::string_view::npos) figures.state = status[value];
    }
    return figures;
}

namespace {

struct LimitState {
    std::mutex mutex;
    bool done = false;
    std::optional<DescriptorLimit> original;
};

LimitState& Limits() {
    // Never freed, so it stays usable while static destructors run.
    static LimitState* state = new LimitState;
    return *state;
}

}  // namespace

void RaiseDescriptorLimit() {
    auto& state = Limits();
    std::lock_guard lock(state.mutex);
    // done is set before trying, so a failed getrlimit or setrlimit is not retried; original stays
    // empty then, and also when soft already equals hard.
    if (state.done) return;
    state.done = true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        const DescriptorLimit original{limit.rlim_cur, limit.rlim_max};
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) state.original = original;
    }
}

std::optional<DescriptorLimit> OriginalDescriptorLimit() {
    auto& state = Limits();
    std::lock_guard lock(state.mutex);
    return state.original;
}

namespace {

struct ChildRegistry {
    std::mutex mutex;
    // The start time in the key gives a reused pid its own record; weak pointers let the registry
    // hold records without keeping them alive.
    std::map<std::pair<pid_t, std::uint64_t>, std::weak_ptr<ChildExit>> children;
};

ChildRegistry& Children() {
    static ChildRegistry* registry = new ChildRegistry;  // outlives static destructors
    return *registry;
}

}  // namespace

ChildExit::ChildExit(pid_t pid_, std::uint64_t startTicks_) : pid(pid_), startTicks(startTicks_) {}

ChildExit::~ChildExit() {
    auto& registry = Children();
    std::lock_guard lock(registry.mutex);
    auto it = registry.children.find({pid, startTicks});
    // Erases only an expired entry: TrackChild may have replaced it with a live record for the
    // same key, which must stay.
    if (it != registry.children.end() && it->second.expired()) registry.children.erase(it);
}

std::optional<DWORD> ChildExit::Code() const {
    const std::int64_t value = code.load();
    if (value < 0) return std::nullopt;
    return static_cast<DWORD>(value & 0xFFFFFFFF);
}

std::optional<DWORD> ChildExit::Signal() const {
    const std::int64_t value = code.load();
    if (value < 0) return std::nullopt;
    return static_cast<DWORD>(value >> 32);
}

void ChildExit::Set(DWORD exitCode, DWORD signal) {
    std::int64_t unknown = -1;
    // Signals are below 65: the value stays positive.
    const std::int64_t value =
        static_cast<std::int64_t>(std::uint64_t{signal & 0x7F} << 32 | exitCode);
    code.compare_exchange_strong(unknown, value);
}

std::shared_ptr<ChildExit> TrackChild(pid_t pid, std::uint64_t startTicks) {
    auto record = std::make_shared<ChildExit>(pid, startTicks);
    auto& registry = Children();
    std::lock_guard lock(registry.mutex);
    // Replaces any earlier record for the key; an older one still held elsewhere lives on but is
    // no longer found.
    registry.children[{pid, startTicks}] = record;
    return record;
}

std::shared_ptr<ChildExit> FindChild(pid_t pid, std::uint64_t startTicks) {
    auto& registry = Children();
    std::lock_guard lock(registry.mutex);
    auto it = registry.children.find({pid, startTicks});
    // lock yields null once the last owner is gone, even before the destructor erases the entry.
    return it == registry.children.end() ? nullptr : it->second.lock();
}

std::optional<DWORD> ChildExitCode(pid_t pid, std::uint64_t startTicks) {
    auto record = FindChild(pid, startTicks);
    // Nothing both when no record lives and when its code is not yet set.
    return record == nullptr ? std::nullopt : record->Code();
}

}  // namespace WinApi
