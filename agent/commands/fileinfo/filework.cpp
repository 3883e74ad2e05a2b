#include "agent/commands/fileinfo/filework.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/windows/fileops/winfileops.h"

namespace QelApp::FileCache {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle helper waits for work before it leaves.
constexpr auto kHelperIdle = std::chrono::seconds(30);
constexpr std::size_t kKinds = 2;

struct Ticket {
    FilePlace place;
    std::string file;  // the file's identity: its id, else its path
    std::size_t kind = 0;
    std::function<void()> job;
    FileWork::Finish finish;
    std::shared_ptr<FileWork::Marks> marks;  // never null
    std::optional<Clock::time_point> deadline;
    bool turnWithinStall = false;  // leaves its queue unread once it waited the stall bound
    std::uint64_t seen = 0;
    Clock::time_point queued;  // put in its lane's queue at
    Clock::time_point since;   // taken at, then the last progress seen
    bool probe = false;        // let through while its file system refused
    bool spare = false;        // holds its lane's spare slot (a probe's)
    bool overflow = false;     // holds an overflow slot: it waited its turn for the bound
    bool stuck = false;        // given up at work: read nothing for the bound; holds no slot
    bool taken = false;        // a helper has taken it: its bound counts from then
    bool ran = false;          // reached its file system (one no longer wanted does not)
    bool answered = false;     // answered late (given up, or past its deadline) before it returned
    bool lateHeard = false;    // that late answer has been given
    std::function<void()> heldReturn;  // its return, held until then
};

using TicketPtr = std::shared_ptr<Ticket>;

// One file system's jobs. A job given up leaves its slot but still holds its thread: once the
// lane's stuck jobs are as many as its slots of both kinds it refuses, without a probe, until
// they are fewer again.
struct Lane {
    std::array<std::deque<TicketPtr>, kKinds> queue;
    std::array<std::size_t, kKinds> busy{};         // slots held by jobs at work, not given up
    bool spareBusy = false;                         // the one slot a probe may take beyond them
    std::size_t overflowBusy = 0;                   // overflow slots held
    std::size_t stuck = 0;                          // jobs given up that have not returned
    std::map<std::string, std::size_t> stuckFiles;  // their files: refused until they return
    bool refusing = false;  // a job was given up, and neither a probe nor it has answered since
    bool probing = false;   // the probe let through has not returned
    Clock::time_point probeFrom;  // when that probe was let through
    std::weak_ptr<Ticket> probe;  // that probe, and its progress when let through
    std::uint64_t probeSeen = 0;

    bool Idle() const {
        for (std::size_t kind = 0; kind < kKinds; ++kind) {
            if (!queue[kind].empty() || busy[kind] != 0) return false;
        }
        return !spareBusy && overflowBusy == 0 && stuck == 0 && !refusing && !probing;
    }
};

using Later = std::vector<std::function<void()>>;

}  // namespace

// Shared by the owner, the helpers and the watching thread, so that a helper that returns
// after its owner is gone touches nothing freed.
struct FileWork::State {
    mutable std::mutex mutex;
    std::condition_variable work;
    mutable std::condition_variable answered;
    std::condition_variable watch;
    FileWorkOptions options;
    std::map<std::string, Lane> lanes;
    std::deque<TicketPtr> ready;     // started, not yet taken by a helper
    std::vector<TicketPtr> running;  // started, not returned, not given up
    std::size_t queued = 0;          // waiting in the lanes' queues
    std::size_t helpers = 0;
    std::size_t idle = 0;
    std::size_t stuck = 0;
    bool watching = false;
    bool closed = false;
    FileWork::Warn warn;
    std::size_t warning = 0;  // warn calls under way; the owner's end waits for them
    std::size_t calling = 0;  // helpers giving answers now

    Clock::time_point Now() const { return options.clock ? options.clock() : Clock::now(); }
    std::size_t Slots(std::size_t kind) const {
        return kind == static_cast<std::size_t>(FileJobKind::Whole) ? options.whole
                                                                    : options.bounded;
    }
    std::size_t StuckCap() const { return options.bounded + options.whole; }
    // Bounded jobs that waited their turn for the stall bound, at work beside the slots.
    std::size_t OverflowCap() const { return 2 * options.bounded; }
};

namespace {

void HelperLoop(std::shared_ptr<FileWork::State> state);
void WatchLoop(std::shared_ptr<FileWork::State> state);

std::string HangMessage(const FilePlace& place) {
    return "The file system of '" + place.file +
           "' did not answer in time. Its files are not examined until it answers.";
}

void WatchLocked(const std::shared_ptr<FileWork::State>& state) {
    if (state->watching || (state->running.empty() && state->queued == 0)) return;
    state->watching = true;
    std::thread(WatchLoop, state).detach();
}

// A helper for each started job that no idle helper will take; false when none can be had
// and none is alive to take it in turn.
bool HireLocked(const std::shared_ptr<FileWork::State>& state) {
    while (state->ready.size() > state->idle) {
        try {
            std::thread(HelperLoop, state).detach();
        } catch (const std::system_error&) {
            return state->helpers > 0;
        }
        ++state->helpers;
        ++state->idle;  // counts as idle until it takes a job
    }
    state->work.notify_all();
    return true;
}

enum class SlotOf { Kind, Spare, Overflow };

// Puts the job to work in a slot of its kind, the lane's spare slot or an overflow slot.
void StartLocked(const std::shared_ptr<FileWork::State>& state, Lane& lane, const TicketPtr& ticket,
                 SlotOf slot) {
    ticket->spare = slot == SlotOf::Spare;
    ticket->overflow = slot == SlotOf::Overflow;
    if (ticket->spare) {
        lane.spareBusy = true;
    } else if (ticket->overflow) {
        ++lane.overflowBusy;
    } else {
        ++lane.busy[ticket->kind];
    }
    state->ready.push_back(ticket);
    state->running.push_back(ticket);
}

void ReleaseSlotLocked(Lane& lane, const Ticket& ticket) {
    if (ticket.spare) {
        lane.spareBusy = false;
    } else if (ticket.overflow) {
        --lane.overflowBusy;
    } else {
        --lane.busy[ticket.kind];
    }
}

void Erase(std::vector<TicketPtr>& list, const TicketPtr& ticket) {
    list.erase(std::remove(list.begin(), list.end(), ticket), list.end());
}

// The queued jobs of a lane that refuses are dropped unread, and told so: at once, or after
// the late answer of one answered past its deadline.
void FailQueueLocked(FileWork::State& state, Lane& lane, Later& later) {
    for (auto& queue : lane.queue) {
        for (auto& ticket : queue) {
            if (!ticket->finish) continue;
            const auto told =
                ticket->answered ? FileWork::Told::DroppedLate : FileWork::Told::Dropped;
            auto tell = [finish = std::move(ticket->finish), told] { finish(told); };
            if (ticket->answered && !ticket->lateHeard) {
                ticket->heldReturn = std::move(tell);
            } else {
                later.push_back(std::move(tell));
            }
        }
        state.queued -= queue.size();
        queue.clear();
    }
}

// Bounded jobs that have waited their turn for the stall bound take the lane's free overflow
// slots, oldest first; the rest keep their places. True when one started.
bool OverflowLocked(const std::shared_ptr<FileWork::State>& state, Lane& lane,
                    Clock::time_point now) {
    auto& queue = lane.queue[static_cast<std::size_t>(FileJobKind::Bounded)];
    bool started = false;
    while (!queue.empty() && lane.overflowBusy < state->OverflowCap() &&
           now - queue.front()->queued >= state->options.stall) {
        const TicketPtr ticket = std::move(queue.front());
        queue.pop_front();
        --state->queued;
        StartLocked(state, lane, ticket, SlotOf::Overflow);
        started = true;
    }
    return started;
}

// The probe out has had a call answered (any progress): its file system answers again, and the
// lane opens at once rather than when the probe returns; the probe reads on as any job. True
// when it opened.
bool OpenOnProbeAnswerLocked(const std::shared_ptr<FileWork::State>& state, Lane& lane) {
    if (!lane.refusing || !lane.probing || lane.stuck >= state->StuckCap()) return false;
    const TicketPtr probe = lane.probe.lock();
    if (!probe || !probe->probe ||
        probe->marks->progress.load(std::memory_order_relaxed) == lane.probeSeen) {
        return false;
    }
    probe->probe = false;
    lane.probe.reset();
    lane.probing = false;
    lane.refusing = false;
    return true;
}

// Bounded jobs that wait their turn at most the stall bound and have waited it (no overflow
// slot took them) leave the queue unread, answered as busy.
void GiveUpTurnsLocked(FileWork::State& state, Lane& lane, Clock::time_point now, Later& later) {
    auto& queue = lane.queue[static_cast<std::size_t>(FileJobKind::Bounded)];
    for (auto it = queue.begin(); it != queue.end();) {
        const Ticket& ticket = **it;
        if (!ticket.turnWithinStall || now - ticket.queued < state.options.stall) {
            ++it;
            continue;
        }
        if (!ticket.answered) {
            later.push_back([finish = std::move((*it)->finish)] { finish(FileWork::Told::Busy); });
        }
        it = queue.erase(it);
        --state.queued;
    }
}

// Starts what the lane's free slots take, unless it refuses.
void DispatchLocked(const std::shared_ptr<FileWork::State>& state, Lane& lane) {
    if (lane.refusing) return;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        auto& queue = lane.queue[kind];
        while (!queue.empty() && lane.busy[kind] < state->Slots(kind)) {
            const TicketPtr ticket = std::move(queue.front());
            queue.pop_front();
            --state->queued;
            StartLocked(state, lane, ticket, SlotOf::Kind);
        }
    }
    OverflowLocked(state, lane, state->Now());
    HireLocked(state);
}

void EraseIfIdleLocked(FileWork::State& state, const std::string& fileSystem) {
    const auto lane = state.lanes.find(fileSystem);
    if (lane != state.lanes.end() && lane->second.Idle()) state.lanes.erase(lane);
}

// A job taken from the ready list has returned (or was not run, being cancelled).
void ReturnedLocked(const std::shared_ptr<FileWork::State>& state, const TicketPtr& ticket,
                    Later& later) {
    Lane& lane = state->lanes[ticket->place.fileSystem];
    const bool late = ticket->answered;
    if (ticket->stuck) {
        --lane.stuck;
        --state->stuck;
        const auto file = lane.stuckFiles.find(ticket->file);
        if (file != lane.stuckFiles.end() && --file->second == 0) lane.stuckFiles.erase(file);
        // Its file system answers again, unless the lane holds its fill of stuck jobs.
        if (lane.stuck < state->StuckCap()) lane.refusing = false;
    } else {
        Erase(state->running, ticket);
        ReleaseSlotLocked(lane, *ticket);
        if (ticket->probe && ticket->ran && lane.stuck < state->StuckCap()) lane.refusing = false;
        // A probe given up no longer probes: a later one may be out by now.
        if (ticket->probe) lane.probing = false;
    }
    DispatchLocked(state, lane);
    // One answered late that never reached its file system has nothing more to tell. A
    // return is told after the late answer, which the watching thread may not have given yet.
    if (ticket->finish && (ticket->ran || !late)) {
        auto told = [finish = std::move(ticket->finish), late] {
            finish(late ? FileWork::Told::ReturnedLate : FileWork::Told::Returned);
        };
        if (late && !ticket->lateHeard) {
            ticket->heldReturn = std::move(told);
        } else {
            later.push_back(std::move(told));
        }
    }
    EraseIfIdleLocked(*state, ticket->place.fileSystem);
    state->answered.notify_all();
}

// Gives the answers found under the lock, without it.
void RunLater(FileWork::State& state, std::unique_lock<std::mutex>& lock, Later& later) {
    if (later.empty()) return;
    ++state.calling;
    lock.unlock();
    for (auto& call : later) call();
    later.clear();
    lock.lock();
    if (--state.calling == 0) state.answered.notify_all();
}

void HelperLoop(std::shared_ptr<FileWork::State> state) {
    std::unique_lock lock(state->mutex);
    Later later;
    for (;;) {
        if (state->ready.empty() && !state->closed) {
            state->work.wait_for(lock, kHelperIdle,
                                 [&] { return !state->ready.empty() || state->closed; });
        }
        if (state->ready.empty()) break;
        --state->idle;
        const TicketPtr ticket = std::move(state->ready.front());
        state->ready.pop_front();
        ticket->taken = true;
        ticket->since = state->Now();
        ticket->seen = ticket->marks->progress.load(std::memory_order_relaxed);
        // One answered past its deadline while it waited still runs: its facts are wanted.
        ticket->ran = !ticket->marks->cancelled.load(std::memory_order_relaxed);
        lock.unlock();
        if (ticket->ran) {
            Framework::HostFile::FileProgressScope scope(ticket->marks.get());
            ticket->job();  // stores its own result and exception
        }
        ticket->job = nullptr;  // what it owns goes before its answer
        lock.lock();
        ++state->idle;  // before the jobs this return lets start: it takes one of them
        ReturnedLocked(state, ticket, later);
        RunLater(*state, lock, later);
    }
    --state->idle;
    --state->helpers;
    state->answered.notify_all();
}

// The late answer of a job given up or past its deadline, then its return if it has
// returned meanwhile.
void AnswerLateLocked(const std::shared_ptr<FileWork::State>& state, const TicketPtr& ticket,
                      FileWork::Told told, Later& later) {
    ticket->answered = true;
    // A copy: the helper may return and take the original meanwhile.
    later.push_back([state, ticket, finish = ticket->finish, told] {
        if (finish) finish(told);
        std::function<void()> held;
        {
            std::lock_guard lock(state->mutex);
            ticket->lateHeard = true;
            held = std::move(ticket->heldReturn);
        }
        if (held) held();
    });
}

bool PastDeadline(const Ticket& ticket, Clock::time_point now) {
    return !ticket.answered && ticket.deadline && now >= *ticket.deadline;
}

// One look at the jobs, queued and at work: a job past its deadline is answered late and goes
// on where it is; a bounded job queued for the bound takes a free overflow slot; a job at work
// that read nothing for the bound is given up, leaves its slot, and its lane refuses.
void WatchPassLocked(const std::shared_ptr<FileWork::State>& state, Later& later,
                     std::vector<std::string>& warnings) {
    const auto now = state->Now();
    const auto stall = state->options.stall;
    bool started = false;
    for (auto& [name, lane] : state->lanes) {
        for (auto& queue : lane.queue) {
            for (const auto& ticket : queue) {
                if (PastDeadline(*ticket, now)) {
                    AnswerLateLocked(state, ticket, FileWork::Told::PastDeadline, later);
                }
            }
        }
        // A probe answered: the jobs that wait for it start. None has in its wait: they are
        // refused.
        if (OpenOnProbeAnswerLocked(state, lane)) DispatchLocked(state, lane);
        if (lane.refusing && now - lane.probeFrom >= state->options.probeWait) {
            FailQueueLocked(*state, lane, later);
        }
        if (!lane.refusing && OverflowLocked(state, lane, now)) started = true;
        GiveUpTurnsLocked(*state, lane, now, later);
    }
    if (started) HireLocked(state);
    auto& running = state->running;
    for (auto it = running.begin(); it != running.end();) {
        const TicketPtr& held = *it;
        Ticket& ticket = *held;
        // Past its deadline it keeps its slot and reads on, unless it is given up below.
        if (PastDeadline(ticket, now)) {
            AnswerLateLocked(state, held, FileWork::Told::PastDeadline, later);
        }
        if (!ticket.taken) {  // not begun: nothing was asked of its file system yet
            ++it;
            continue;
        }
        const std::uint64_t progress = ticket.marks->progress.load(std::memory_order_relaxed);
        if (progress != ticket.seen) {
            ticket.seen = progress;
            ticket.since = now;
        }
        if (now - ticket.since < stall) {
            ++it;
            continue;
        }
        ticket.stuck = true;
        ++state->stuck;
        Lane& lane = state->lanes[ticket.place.fileSystem];
        ++lane.stuck;
        ++lane.stuckFiles[ticket.file];
        ReleaseSlotLocked(lane, ticket);
        if (ticket.probe) lane.probing = false;  // stuck now: the next job may probe
        if (!lane.refusing) {
            lane.refusing = true;
            warnings.push_back(HangMessage(ticket.place));
        }
        FailQueueLocked(*state, lane, later);
        if (!ticket.answered) AnswerLateLocked(state, held, FileWork::Told::Late, later);
        it = running.erase(it);
    }
}

void WarnLocked(const std::shared_ptr<FileWork::State>& state, std::unique_lock<std::mutex>& lock,
                std::vector<std::string>& warnings) {
    const FileWork::Warn warn = state->warn;
    if (!warn || warnings.empty()) return;
    ++state->warning;
    lock.unlock();
    for (const auto& message : warnings) warn(message);
    lock.lock();
    if (--state->warning == 0) state->answered.notify_all();
    warnings.clear();
}

void WatchLoop(std::shared_ptr<FileWork::State> state) {
    const auto tick = std::clamp<std::chrono::milliseconds>(
        state->options.stall / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    std::unique_lock lock(state->mutex);
    Later later;
    std::vector<std::string> warnings;
    while (!state->running.empty() || state->queued != 0) {
        state->watch.wait_for(lock, tick);
        WatchPassLocked(state, later, warnings);
        if (!later.empty()) state->answered.notify_all();
        RunLater(*state, lock, later);
        WarnLocked(state, lock, warnings);
    }
    state->watching = false;
}

}  // namespace

FilePlace PlaceOnVolume(std::uint64_t volume, const std::string& path) {
    return FilePlace{"volume:" + std::to_string(volume), path};
}

FilePlace PlaceOfPath(const std::string& path) {
    if (const auto volume = Framework::HostFileWin::FileSystemIdOf(path)) {
        return PlaceOnVolume(*volume, path);
    }
    const auto last = path.find_last_of("\\/");
    return FilePlace{"folder:" + (last == std::string::npos ? path : path.substr(0, last)), path};
}

FileWork::FileWork(FileWorkOptions options) : state_(std::make_shared<State>()) {
    options.bounded = std::max<std::size_t>(options.bounded, 1);
    options.whole = std::max<std::size_t>(options.whole, 1);
    options.stall = std::max(options.stall, std::chrono::milliseconds(1));
    state_->options = std::move(options);
}

FileWork::~FileWork() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->warn = nullptr;
    state_->work.notify_all();
    // The warning may name what the owner holds: none runs once the owner is gone.
    state_->answered.wait(lock, [this] { return state_->warning == 0; });
}

void FileWork::SetWarning(Warn warn) {
    std::lock_guard lock(state_->mutex);
    state_->warn = std::move(warn);
}

void FileWork::Await(const FilePlace& place, std::function<void()> job) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool answered = false;
        bool late = false;
    };
    auto waiter = std::make_shared<Waiter>();
    const bool started = Submit(
        place, std::move(job),
        [waiter](Told told) {
            // The caller was let go already.
            if (told == Told::ReturnedLate || told == Told::DroppedLate) return;
            std::lock_guard lock(waiter->mutex);
            waiter->answered = true;
            waiter->late = told != Told::Returned;
            waiter->cv.notify_all();
        },
        JobSpec{});
    if (!started) throw FileWorkLate();
    // Bounded by the watching thread: a job that reads nothing for the bound is given up.
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->answered; });
    if (waiter->late) throw FileWorkLate();
}

bool FileWork::Submit(const FilePlace& place, std::function<void()> job, Finish finish,
                      JobSpec spec) {
    auto ticket = std::make_shared<Ticket>();
    ticket->place = place;
    ticket->file = place.id.empty() ? place.file : place.id;
    ticket->deadline = spec.deadline;
    ticket->turnWithinStall = spec.turnWithinStall && spec.kind == FileJobKind::Bounded;
    ticket->kind = static_cast<std::size_t>(spec.kind);
    ticket->job = std::move(job);
    ticket->finish = std::move(finish);
    ticket->marks = spec.marks ? std::move(spec.marks) : std::make_shared<Marks>();
    if (ticket->marks->cancelled.load()) return false;
    std::lock_guard lock(state_->mutex);
    Lane& lane = state_->lanes[place.fileSystem];
    // A file with a job that stopped answering: any other job on it would stop there too.
    if (lane.stuckFiles.count(ticket->file) != 0) return false;
    if (OpenOnProbeAnswerLocked(state_, lane)) DispatchLocked(state_, lane);
    const std::size_t kind = ticket->kind;
    const bool free = lane.busy[kind] < state_->Slots(kind);
    const auto now = state_->Now();
    if (lane.refusing) {
        // One job at a time finds out whether the file system answers again, while its stuck
        // jobs leave threads for it. Those that come within the probe's wait queue for what it
        // finds, on no thread: started once it answers, refused once the wait is over.
        if (lane.stuck >= state_->StuckCap()) return false;
        if (lane.probing && now - lane.probeFrom >= state_->options.probeWait) return false;
        if (!lane.probing && !free && lane.spareBusy) return false;
    }
    if (lane.refusing && !lane.probing) {
        ticket->probe = true;
        lane.probing = true;
        lane.probeFrom = now;
        lane.probe = ticket;
        lane.probeSeen = ticket->marks->progress.load(std::memory_order_relaxed);
        StartLocked(state_, lane, ticket, free ? SlotOf::Kind : SlotOf::Spare);
    } else if (!lane.refusing && free && lane.queue[kind].empty()) {
        StartLocked(state_, lane, ticket, SlotOf::Kind);
    } else {
        ticket->queued = now;
        lane.queue[kind].push_back(ticket);
        ++state_->queued;
        WatchLocked(state_);
        return true;
    }
    if (!HireLocked(state_)) {
        // Nobody would take it: not started after all.
        Erase(state_->running, ticket);
        state_->ready.erase(std::find(state_->ready.begin(), state_->ready.end(), ticket));
        ReleaseSlotLocked(lane, *ticket);
        if (ticket->probe) lane.probing = false;
        EraseIfIdleLocked(*state_, place.fileSystem);
        return false;
    }
    WatchLocked(state_);
    return true;
}

std::chrono::steady_clock::time_point FileWork::Now() const {
    return state_->Now();
}

std::size_t FileWork::Helpers() const {
    std::lock_guard lock(state_->mutex);
    return state_->helpers;
}

std::size_t FileWork::Running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size() + state_->stuck;
}

std::size_t FileWork::Stuck() const {
    std::lock_guard lock(state_->mutex);
    return state_->stuck;
}

bool FileWork::WaitIdle(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->answered.wait_for(lock, bound, [&] {
        return state_->running.empty() && state_->stuck == 0 && state_->queued == 0 &&
               state_->calling == 0;
    });
}

bool FileWork::WaitAnswered(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->answered.wait_for(lock, bound,
                                     [&] { return state_->calling == 0 && state_->warning == 0; });
}

void FileWork::Watch() {
    std::unique_lock lock(state_->mutex);
    Later later;
    std::vector<std::string> warnings;
    WatchPassLocked(state_, later, warnings);
    if (!later.empty()) state_->answered.notify_all();
    RunLater(*state_, lock, later);
    WarnLocked(state_, lock, warnings);
}

}  // namespace QelApp::FileCache
