#include "framework/windows/watchers/wintswatcher.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/windows/libraries/runtimelibraries.h"
#include "winapi/messages.h"
#include "winapi/modules.h"
#include "winapi/sessions.h"

using namespace WinApi;

namespace Framework::HostNetWin {

struct WinTSWatcher::State {
    Framework::WinUtils::WtsApiTable wts;
    std::function<bool()> stopRequested;
    std::shared_ptr<Framework::Platfrom::WatcherListeners> listeners;
    // Null until the thread has made its window, null again once the thread has gone.
    std::atomic<HWND> window{nullptr};
    // Set by stop and destruction: the thread leaves at its next test.
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    std::condition_variable wake;

    bool Leaving() { return stopped.load() || stopRequested(); }
};

namespace {

using State = WinTSWatcher::State;

constexpr int kRegistrationAttempts = 600;

// Whether a start was attempted in this process, and what it gave.
struct StartRecord {
    std::mutex mutex;
    bool attempted = false;
    bool result = false;
    std::chrono::milliseconds retryDelay{1000};
};

StartRecord& Starts() {
    static auto* record = new StartRecord;  // outlives every watcher thread
    return *record;
}

// Window -> what a session change on it runs. The window procedure runs on the thread
// that made the window; the lock covers a second watcher thread in tests.
struct SessionWindowRegistry {
    std::mutex mutex;
    std::map<HWND, std::function<void()>> callbacks;
};

SessionWindowRegistry& WindowRegistry() {
    static auto* registry = new SessionWindowRegistry;
    return *registry;
}

void RunSessionWindowCallback(HWND window) {
    std::function<void()> callback;
    {
        auto& registry = WindowRegistry();
        std::lock_guard lock(registry.mutex);
        auto it = registry.callbacks.find(window);
        if (it == registry.callbacks.end()) return;
        callback = it->second;
    }
    callback();
}

LRESULT TSWatcherWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_WTSSESSION_CHANGE && wParam >= WTS_CONSOLE_CONNECT &&
        wParam <= WTS_SESSION_REMOTE_CONTROL) {
        RunSessionWindowCallback(window);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool HasSessionNotifications(const State& state) {
    return state.wts.WTSRegisterSessionNotification != nullptr &&
           state.wts.WTSUnRegisterSessionNotification != nullptr;
}

// Waits between registration attempts; stop and destruction end the wait.
void WaitBeforeNextAttempt(State& state) {
    std::chrono::milliseconds delay;
    {
        auto& starts = Starts();
        std::lock_guard lock(starts.mutex);
        delay = starts.retryDelay;
    }
    std::unique_lock lock(state.mutex);
    state.wake.wait_for(lock, delay, [&] { return state.stopped.load(); });
}

// Runs the window's messages until WM_QUIT or the stop test; false when the thread must end.
void RunMessageLoop(State& state) {
    MSG message{};
    for (;;) {
        if (state.Leaving()) return;
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1) return;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void TSWatcherThread(const std::shared_ptr<State>& state) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &TSWatcherWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = u"SimpleWindowClass";
    RegisterClassW(&windowClass);  // a second thread finds it registered

    const HWND window = CreateWindowExW(0, u"SimpleWindowClass", nullptr, 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, instance, nullptr);
    if (window == nullptr) return;
    state->window = window;
    UpdateWindow(window);

    bool registered = false;
    for (int attempt = 1; attempt <= kRegistrationAttempts && !registered; ++attempt) {
        if (state->Leaving()) break;
        if (state->wts.WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS)) {
            registered = true;
            {
                auto& registry = WindowRegistry();
                std::lock_guard lock(registry.mutex);
                registry.callbacks[window] = [listeners = state->listeners] {
                    try {
                        listeners->Notify();
                    } catch (const std::exception&) {
                        // A listener thread that cannot start misses this change only.
                    }
                };
            }
            RunMessageLoop(*state);
        } else if (GetLastError() == RPC_S_INVALID_BINDING) {
            WaitBeforeNextAttempt(*state);
        } else {
            break;
        }
    }

    // The window is the thread's own: only this thread can take it down.
    if (registered) state->wts.WTSUnRegisterSessionNotification(window);
    {
        auto& registry = WindowRegistry();
        std::lock_guard lock(registry.mutex);
        registry.callbacks.erase(window);
    }
    state->window = nullptr;
    DestroyWindow(window);
}

// Unregisters the window and ends the thread's message loop or wait.
void Stop(State& state) {
    state.stopped = true;
    {
        std::lock_guard lock(state.mutex);
        state.wake.notify_all();
    }
    const HWND window = state.window.load();
    if (window == nullptr) return;
    if (HasSessionNotifications(state)) state.wts.WTSUnRegisterSessionNotification(window);
    PostMessageW(window, WM_QUIT, 0, 0);
}

}  // namespace

WinTSWatcher::WinTSWatcher(std::function<bool()> stopRequested)
    : ITSWatcherInterface(std::move(stopRequested)), state_(std::make_shared<State>()) {
    Framework::WinUtils::LoadWtsApi(state_->wts);
    state_->stopRequested = stopRequested_;
    state_->listeners = listeners_;
}

WinTSWatcher::~WinTSWatcher() {
    Stop(*state_);
}

bool WinTSWatcher::StartTSWatcher() {
    auto& starts = Starts();
    std::lock_guard lock(starts.mutex);
    if (starts.attempted) return starts.result;
    starts.attempted = true;
    if (!HasSessionNotifications(*state_)) return false;
    std::thread([state = state_] { TSWatcherThread(state); }).detach();
    starts.result = true;
    return true;
}

void WinTSWatcher::StopTSWatcher() {
    Stop(*state_);
}

HWND WinTSWatcher::Window() const {
    return state_->window.load();
}

std::shared_ptr<Framework::HostLogon::ITSWatcherInterface> MakeTSWatcher(
    std::function<bool()> stopRequested) {
    return std::make_shared<WinTSWatcher>(std::move(stopRequested));
}

namespace Testing {

void ForgetTSWatcherStart() {
    auto& starts = Starts();
    std::lock_guard lock(starts.mutex);
    starts.attempted = false;
    starts.result = false;
}

void SetTSWatcherRetryDelay(std::chrono::milliseconds delay) {
    auto& starts = Starts();
    std::lock_guard lock(starts.mutex);
    starts.retryDelay = delay;
}

}  // namespace Testing

}  // namespace Framework::HostNetWin
