#include "agent/commands/fileinfo/filework.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/file/fileprogress.h"
#include "framework/windows/fileops/winfileops.h"

namespace QelApp::FileCache {

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle helper waits for work before it leaves.
constexpr auto kHelperIdle = std::chrono::seconds(30);

struct Ticket {
    FilePlace place;
    std::function<void()> job;
    FileWork::Finish finish;  // none for a caller that waits
    std::atomic<std::uint64_t> progress{0};
    std::uint64_t seen = 0;
    Clock::time_point lastProgress;
    bool started = false;
    bool done = false;
    bool stuck = false;  // given up: read nothing for the bound
};

using TicketPtr = std::shared_ptr<Ticket>;

}  // namespace

// Shared by the owner, the helpers and the watching thread, so that a helper that returns
// after its owner is gone touches nothing freed.
struct FileWork::State {
    mutable std::mutex mutex;
    std::condition_variable work;
    mutable std::condition_variable answered;
    std::condition_variable watch;
    FileWorkOptions options;
    std::deque<TicketPtr> queue;
    std::vector<TicketPtr> running;  // started, not returned, not given up
    std::size_t helpers = 0;
    std::size_t idle = 0;
    std::size_t stuck = 0;
    std::map<std::string, std::size_t> hung;  // file system -> stuck jobs still out
    bool watching = false;
    bool overWarned = false;
    bool closed = false;
    FileWork::Warn warn;
    std::size_t warning = 0;  // warn calls under way; the owner's end waits for them
};

namespace {

void HelperLoop(std::shared_ptr<FileWork::State> state);
void WatchLoop(std::shared_ptr<FileWork::State> state);

// Helpers for the queued jobs that no idle helper will take, as far as the limit allows.
void HireLocked(const std::shared_ptr<FileWork::State>& state) {
    while (state->queue.size() > state->idle &&
           state->helpers - state->stuck < state->options.helpers) {
        std::thread(HelperLoop, state).detach();
        ++state->helpers;
        ++state->idle;  // counts as idle until it takes a job
    }
    state->work.notify_all();
}

void WatchLocked(const std::shared_ptr<FileWork::State>& state) {
    if (state->watching || state->running.empty()) return;
    state->watching = true;
    std::thread(WatchLoop, state).detach();
}

std::string HangMessage(const FilePlace& place) {
    return "The file system of '" + place.file +
           "' did not answer in time. Its files are not examined until it answers.";
}

void HelperLoop(std::shared_ptr<FileWork::State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->queue.empty() && !state->closed) {
            state->work.wait_for(lock, kHelperIdle,
                                 [&] { return !state->queue.empty() || state->closed; });
        }
        if (state->queue.empty()) break;
        --state->idle;
        TicketPtr ticket = std::move(state->queue.front());
        state->queue.pop_front();
        ticket->started = true;
        ticket->lastProgress = Clock::now();
        ticket->seen = ticket->progress.load(std::memory_order_relaxed);
        state->running.push_back(ticket);
        WatchLocked(state);
        lock.unlock();
        {
            Framework::HostFile::FileProgressScope scope(&ticket->progress);
            ticket->job();  // stores its own result and exception
        }
        ticket->job = nullptr;
        lock.lock();
        ticket->done = true;
        const bool late = ticket->stuck;
        if (late) {
            --state->stuck;
            if (state->stuck < state->options.stuck) state->overWarned = false;
            const auto hung = state->hung.find(ticket->place.fileSystem);
            if (hung != state->hung.end() && --hung->second == 0) state->hung.erase(hung);
        } else {
            auto& running = state->running;
            running.erase(std::remove(running.begin(), running.end(), ticket), running.end());
        }
        ++state->idle;
        state->answered.notify_all();
        if (ticket->finish) {
            FileWork::Finish finish = std::move(ticket->finish);
            lock.unlock();
            finish(late, true);
            finish = nullptr;
            lock.lock();
        }
    }
    --state->idle;
    --state->helpers;
    state->answered.notify_all();
}

void WatchLoop(std::shared_ptr<FileWork::State> state) {
    const auto stall = state->options.stall;
    const auto tick = std::clamp<std::chrono::milliseconds>(stall / 4, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(250));
    std::unique_lock lock(state->mutex);
    while (!state->running.empty()) {
        state->watch.wait_for(lock, tick);
        const auto now = Clock::now();
        std::vector<FileWork::Finish> givenUp;
        std::vector<std::string> warnings;
        auto& running = state->running;
        std::size_t late = 0;
        for (auto it = running.begin(); it != running.end();) {
            Ticket& ticket = **it;
            const std::uint64_t progress = ticket.progress.load(std::memory_order_relaxed);
            if (progress != ticket.seen) {
                ticket.seen = progress;
                ticket.lastProgress = now;
            }
            if (now - ticket.lastProgress < stall) {
                ++it;
                continue;
            }
            ticket.stuck = true;
            ++state->stuck;
            if (state->hung[ticket.place.fileSystem]++ == 0) {
                warnings.push_back(HangMessage(ticket.place));
            }
            // A copy: the helper may return and take the original meanwhile.
            if (ticket.finish) givenUp.push_back(ticket.finish);
            it = running.erase(it);
            ++late;
        }
        if (late == 0) continue;
        if (state->stuck >= state->options.stuck && !state->overWarned) {
            state->overWarned = true;
            warnings.push_back(
                "Too many file systems did not answer in time. No file is examined until one "
                "of them answers.");
        }
        // The stuck helpers no longer count: jobs that wait get helpers of their own.
        HireLocked(state);
        state->answered.notify_all();
        lock.unlock();
        for (const auto& finish : givenUp) finish(true, false);
        givenUp.clear();
        lock.lock();
        const FileWork::Warn warn = state->warn;
        if (warn && !warnings.empty()) {
            ++state->warning;
            lock.unlock();
            for (const auto& message : warnings) warn(message);
            lock.lock();
            if (--state->warning == 0) state->answered.notify_all();
        }
    }
    state->watching = false;
}

// Whether a job of the place may start now; the state is locked.
bool MayStartLocked(const FileWork::State& state, const FilePlace& place) {
    return state.hung.count(place.fileSystem) == 0 && state.stuck < state.options.stuck;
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
    options.helpers = std::max<std::size_t>(options.helpers, 1);
    options.stuck = std::max<std::size_t>(options.stuck, 1);
    options.stall = std::max(options.stall, std::chrono::milliseconds(1));
    state_->options = options;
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
    auto ticket = std::make_shared<Ticket>();
    ticket->place = place;
    ticket->job = std::move(job);
    std::unique_lock lock(state_->mutex);
    if (!MayStartLocked(*state_, place)) throw FileWorkLate();
    state_->queue.push_back(ticket);
    HireLocked(state_);
    // Bounded by the watching thread: a job that reads nothing for the bound is given up.
    state_->answered.wait(lock, [&] { return ticket->done || ticket->stuck; });
    if (!ticket->done) throw FileWorkLate();
}

bool FileWork::Submit(const FilePlace& place, std::function<void()> job, Finish finish) {
    auto ticket = std::make_shared<Ticket>();
    ticket->place = place;
    ticket->job = std::move(job);
    ticket->finish = std::move(finish);
    std::lock_guard lock(state_->mutex);
    if (!MayStartLocked(*state_, place)) return false;
    state_->queue.push_back(std::move(ticket));
    HireLocked(state_);
    return true;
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
        return state_->running.empty() && state_->stuck == 0 && state_->queue.empty();
    });
}

}  // namespace QelApp::FileCache
