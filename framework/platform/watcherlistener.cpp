/*
 * Add and Notify take one mutex, so an Add from another thread waits until Notify has started
 * every thread.
 */
#include "framework/platform/watcherlistener.h"

#include <thread>

namespace Framework::Platfrom {

void WatcherListeners::Add(const WatcherListener& listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
}

void WatcherListeners::Notify() {
    std::lock_guard lock(mutex_);
    for (const auto& listener : listeners_) {
        // The lambda captures copies of callback and context, so each thread's work does not
        // depend on the list afterwards.
        std::thread([callback = listener.callback, context = listener.context] {
            callback(context);
        }).detach();
    }
}

}  // namespace Framework::Platfrom
