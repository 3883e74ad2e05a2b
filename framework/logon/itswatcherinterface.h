#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "framework/platform/watcherlistener.h"

namespace Framework::HostLogon {

using Framework::Platfrom::WatcherListener;

// Tells its listeners that a Terminal Services session was connected, disconnected,
// logged on or off, locked, unlocked or taken under remote control.
class ITSWatcherInterface {
public:
    // stopRequested must not be empty: the watcher's thread leaves once it returns true.
    explicit ITSWatcherInterface(std::function<bool()> stopRequested)
        : stopRequested_(std::move(stopRequested)),
          listeners_(std::make_shared<Framework::Platfrom::WatcherListeners>()) {}
    ITSWatcherInterface(const ITSWatcherInterface&) = delete;
    ITSWatcherInterface& operator=(const ITSWatcherInterface&) = delete;

    // Only the first start in a process does anything; later ones return its result.
    virtual bool StartTSWatcher() = 0;
    virtual void StopTSWatcher() = 0;
    virtual ~ITSWatcherInterface() = default;

    void AddListener(const WatcherListener& listener) { listeners_->Add(listener); }
    void NotifyListeners() { listeners_->Notify(); }

protected:
    const std::function<bool()> stopRequested_;
    const std::shared_ptr<Framework::Platfrom::WatcherListeners> listeners_;
};

}  // namespace Framework::HostLogon
