#include "framework/windows/watchers/winnetworkwatcher.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "framework/windows/libraries/releasehandles.h"
#include "framework/windows/libraries/runtimelibraries.h"
#include "winapi/handles.h"
#include "winapi/iphlpapi.h"
#include "winapi/types.h"

using namespace WinApi;

namespace Framework::HostNetWin {

struct WinNetworkWatcher::State {
    Framework::WinUtils::NetworkApiTable api;
    std::function<bool()> stopRequested;
    std::shared_ptr<Framework::Platfrom::WatcherListeners> listeners;
    std::chrono::milliseconds wait{5000};
    HANDLE event = nullptr;

    // Guards the request: the thread re-arms it while stop may cancel it.
    std::mutex mutex;
    OVERLAPPED overlapped{};
    HANDLE notification = nullptr;  // not null while a request is outstanding
    bool wanted = false;            // started and not stopped: keep a request outstanding
    bool threadRunning = false;
    // Set when the watcher goes: the thread leaves without telling anyone.
    std::atomic<bool> released{false};

    bool HasAddressChanges() const {
        return api.NotifyAddrChange != nullptr && api.CancelIPChangeNotify != nullptr;
    }

    // Asks for the next change; the caller holds the mutex. The result of the request.
    DWORD Arm() {
        const DWORD result = api.NotifyAddrChange(&notification, &overlapped);
        if (result != ERROR_IO_PENDING) notification = nullptr;
        return result;
    }

    // Cancels an outstanding request; the caller holds the mutex.
    void Cancel() {
        if (HasAddressChanges() && notification != nullptr) {
            api.CancelIPChangeNotify(&overlapped);
            notification = nullptr;
        }
    }

    ~State() {
        std::lock_guard lock(mutex);
        Cancel();
        Framework::WinUtils::ReleaseHandle(event);
    }
};

namespace {

using State = WinNetworkWatcher::State;

void NetworkWatcherThread(const std::shared_ptr<State>& state) {
    for (;;) {
        if (state->released.load() || state->stopRequested()) break;
        const DWORD waited =
            WaitForSingleObject(state->event, static_cast<DWORD>(state->wait.count()));
        if (state->released.load()) break;
        // The event lives as long as the state; a failed wait must still not spin.
        if (waited == WAIT_FAILED) std::this_thread::sleep_for(state->wait);
        if (waited == WAIT_OBJECT_0) {
            try {
                state->listeners->Notify();
            } catch (const std::exception&) {
                // A listener thread that cannot start misses this change only.
            }
        }
        std::lock_guard lock(state->mutex);
        if (waited == WAIT_OBJECT_0) state->notification = nullptr;  // that request is done
        // A request that could not be made is asked for again on the next pass.
        if (state->wanted && state->notification == nullptr) state->Arm();
    }
    std::lock_guard lock(state->mutex);
    state->threadRunning = false;
}

}  // namespace

WinNetworkWatcher::WinNetworkWatcher(std::function<bool()> stopRequested,
                                     std::chrono::milliseconds wait)
    : INetworkWatcherInterface(std::move(stopRequested)), state_(std::make_shared<State>()) {
    Framework::WinUtils::LoadNetworkApis(state_->api);
    state_->stopRequested = stopRequested_;
    state_->listeners = listeners_;
    state_->wait = wait;
    if (state_->HasAddressChanges()) {
        state_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (state_->event == nullptr) throw std::runtime_error("Failed to create event.");
        state_->overlapped.hEvent = state_->event;
    }
}

WinNetworkWatcher::~WinNetworkWatcher() {
    StopNetworkWatcher();
    state_->released = true;
    // Wakes the thread, which then lets go of the state.
    if (state_->event != nullptr) SetEvent(state_->event);
}

void WinNetworkWatcher::StartNetworkWatcher() {
    std::lock_guard lock(state_->mutex);
    if (!state_->HasAddressChanges() || state_->notification != nullptr) return;
    const DWORD result = state_->Arm();
    if (result != ERROR_IO_PENDING) {
        throw std::runtime_error("Failed to register for network address changes. Error: " +
                                 std::to_string(result));
    }
    state_->wanted = true;
    // One thread per watcher: a thread still running serves the new request.
    if (state_->threadRunning) return;
    try {
        std::thread([state = state_] { NetworkWatcherThread(state); }).detach();
    } catch (...) {
        state_->wanted = false;
        state_->Cancel();
        throw;
    }
    state_->threadRunning = true;
}

void WinNetworkWatcher::StopNetworkWatcher() {
    std::lock_guard lock(state_->mutex);
    state_->wanted = false;
    state_->Cancel();
}

std::shared_ptr<Framework::HostNet::INetworkWatcherInterface> MakeNetworkWatcher(
    std::function<bool()> stopRequested) {
    return std::make_shared<WinNetworkWatcher>(std::move(stopRequested));
}

}  // namespace Framework::HostNetWin
