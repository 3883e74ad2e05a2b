#pragma once

// The listeners of a change watcher and how they are told of a change.

#include <functional>
#include <list>
#include <mutex>

namespace Framework::Platfrom {

// A listener learns only that something changed; context is handed to its callback.
struct WatcherListener {
    std::function<void(void*)> callback;
    void* context = nullptr;
};

// A watcher's listener list, shared by the watcher and its thread.
class WatcherListeners {
public:
    // Appends a copy; no duplicate check, no removal.
    void Add(const WatcherListener& listener);
    // Runs each listener's callback on a new detached thread of its own, in list order, and
    // waits for none. The standard thread error propagates when a thread cannot start.
    void Notify();

private:
    std::recursive_mutex mutex_;
    std::list<WatcherListener> listeners_;
};

}  // namespace Framework::Platfrom
