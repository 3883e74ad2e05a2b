#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "framework/network/inetworkwatcherinterface.h"

namespace Framework::HostNetWin {

// The network-change watcher: an address-change request of IP Helper and one thread that
// waits for it, tells the listeners and asks again. The thread holds the watcher's state,
// so the watcher may go while it runs.
class WinNetworkWatcher : public Framework::HostNet::INetworkWatcherInterface {
public:
    // Throws "Failed to create event." when the event cannot be made. wait bounds each wait
    // of the thread, so it sees its stop predicate that often.
    explicit WinNetworkWatcher(std::function<bool()> stopRequested,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    ~WinNetworkWatcher() override;

    void StartNetworkWatcher() override;
    void StopNetworkWatcher() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

std::shared_ptr<Framework::HostNet::INetworkWatcherInterface> MakeNetworkWatcher(
    std::function<bool()> stopRequested);

}  // namespace Framework::HostNetWin
