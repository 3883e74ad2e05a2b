#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "framework/platform/watcherlistener.h"

namespace Framework::HostNet {

using Framework::Platfrom::WatcherListener;

// Tells its listeners that an IP address of the host changed.
class INetworkWatcherInterface {
public:
    // stopRequested must not be empty: the watcher's thread leaves once it returns true.
    explicit INetworkWatcherInterface(std::function<bool()> stopRequested)
        : stopRequested_(std::move(stopRequested)),
          listeners_(std::make_shared<Framework::Platfrom::WatcherListeners>()) {}
    INetworkWatcherInterface(const INetworkWatcherInterface&) = delete;
    INetworkWatcherInterface& operator=(const INetworkWatcherInterface&) = delete;

    virtual ~INetworkWatcherInterface() = default;
    virtual void StartNetworkWatcher() = 0;
    virtual void StopNetworkWatcher() = 0;

    void AddListener(const WatcherListener& listener) { listeners_->Add(listener); }
    void NotifyListeners() { listeners_->Notify(); }

protected:
    const std::function<bool()> stopRequested_;
    const std::shared_ptr<Framework::Platfrom::WatcherListeners> listeners_;
};

}  // namespace Framework::HostNet
