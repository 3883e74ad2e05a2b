#include "agent/commands/fileinfo/filework.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace QelApp::FileCache {

namespace {

// How long an idle helper waits for work before it leaves.
constexpr auto kHelperIdle = std::chrono::seconds(30);

struct Ticket {
    std::string key;
    bool started = false;
    bool done = false;
    bool late = false;  // its caller stopped waiting while it ran
};

struct Task {
    std::shared_ptr<Ticket> ticket;
    std::function<void()> job;
};

}  // namespace

// Shared by the owner and the helpers, so a helper that returns after its owner is gone
// touches nothing freed.
struct FileWork::State {
    mutable std::mutex mutex;
    std::condition_variable work;
    mutable std::condition_variable answered;
    std::deque<Task> queue;
    std::size_t maxHelpers = 4;
    std::size_t helpers = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    std::size_t late = 0;
    std::map<std::string, std::size_t> hungKeys;  // key -> late jobs still running
    bool closed = false;
    Warn warn;
};

namespace {

void HelperLoop(const std::shared_ptr<FileWork::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->queue.empty() && !state->closed) {
            ++state->idle;
            state->work.wait_for(lock, kHelperIdle,
                                 [&] { return !state->queue.empty() || state->closed; });
            --state->idle;
        }
        if (state->queue.empty()) break;
        Task task = std::move(state->queue.front());
        state->queue.pop_front();
        task.ticket->started = true;
        ++state->running;
        lock.unlock();
        task.job();  // stores its own exception
        task.job = nullptr;
        lock.lock();
        --state->running;
        task.ticket->done = true;
        if (task.ticket->late) {
            --state->late;
            const auto hung = state->hungKeys.find(task.ticket->key);
            if (hung != state->hungKeys.end() && --hung->second == 0) {
                state->hungKeys.erase(hung);
            }
        }
        state->answered.notify_all();
    }
    --state->helpers;
    state->answered.notify_all();
}

}  // namespace

std::string FileWorkKey(const std::string& path) {
    const auto last = path.find_last_of("\\/");
    if (last == std::string::npos) return path;
    return path.substr(0, last);
}

FileWork::FileWork(std::chrono::milliseconds deadline, std::size_t helpers)
    : deadline_(deadline), state_(std::make_shared<State>()) {
    state_->maxHelpers = std::max<std::size_t>(helpers, 1);
}

FileWork::~FileWork() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->work.notify_all();
}

void FileWork::SetWarning(Warn warn) {
    std::lock_guard lock(state_->mutex);
    state_->warn = std::move(warn);
}

void FileWork::Await(const std::string& key, std::function<void()> job) {
    auto ticket = std::make_shared<Ticket>();
    ticket->key = key;
    Warn warn;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->hungKeys.count(key) != 0 || state_->late >= state_->maxHelpers) {
            throw FileWorkLate();
        }
        state_->queue.push_back(Task{ticket, std::move(job)});
        if (state_->idle == 0 && state_->helpers < state_->maxHelpers) {
            std::thread(HelperLoop, state_).detach();
            ++state_->helpers;
        }
        state_->work.notify_one();
        if (state_->answered.wait_for(lock, deadline_, [&] { return ticket->done; })) return;
        if (!ticket->started) {
            // Never started: every helper was busy. It is dropped, and its key is not held.
            auto& queue = state_->queue;
            queue.erase(std::remove_if(queue.begin(), queue.end(),
                                       [&](const Task& task) { return task.ticket == ticket; }),
                        queue.end());
            throw FileWorkLate();
        }
        ticket->late = true;
        ++state_->late;
        if (state_->hungKeys[key]++ == 0) warn = state_->warn;
    }
    if (warn) {
        warn("The file system of '" + key +
             "' did not answer in time. Its files are not examined until it answers.");
    }
    throw FileWorkLate();
}

std::size_t FileWork::Helpers() const {
    std::lock_guard lock(state_->mutex);
    return state_->helpers;
}

std::size_t FileWork::Running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

bool FileWork::WaitIdle(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->answered.wait_for(lock, bound,
                                     [&] { return state_->running == 0 && state_->queue.empty(); });
}

}  // namespace QelApp::FileCache
