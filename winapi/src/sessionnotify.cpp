// Session-change notifications: registered windows receive WM_WTSSESSION_CHANGE when the
// sessions source (sessions.json of the state directory, logind's session files or utmp)
// changes. One process-wide thread watches those files and compares the session lists;
// tests can also post a change of their own.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sessionsource.h"
#include "winapi/faults.h"
#include "winapi/sessions.h"

namespace WinApi {

namespace {

using SessionSource::SessionState;

struct Registrations {
    std::mutex mutex;
    std::map<HWND, DWORD> windows;  // window -> flags
    std::map<DWORD, SessionState> baseline;
    bool watching = false;
};

Registrations& Registry() {
    static Registrations* registrations = new Registrations;  // outlives every thread
    return *registrations;
}

std::map<DWORD, SessionState> Snapshot() {
    std::map<DWORD, SessionState> sessions;
    for (const auto& session : SessionSource::Current())
        sessions.emplace(session.sessionId, session);
    return sessions;
}

bool Active(const SessionState& session) {
    return session.state == WTSActive || session.state == WTSConnected;
}

WPARAM Connect(const SessionState& session) {
    return session.remote ? WTS_REMOTE_CONNECT : WTS_CONSOLE_CONNECT;
}

WPARAM Disconnect(const SessionState& session) {
    return session.remote ? WTS_REMOTE_DISCONNECT : WTS_CONSOLE_DISCONNECT;
}

// The same session: the same login of the same user under that id. Another login or user
// under an id is the old session gone and a new one come.
bool Same(const SessionState& a, const SessionState& b) {
    return a.identity == b.identity && a.user == b.user;
}

// The events that lead from one session list to the next, in the order Windows sends them.
std::vector<std::pair<WPARAM, DWORD>> Changes(const std::map<DWORD, SessionState>& before,
                                              const std::map<DWORD, SessionState>& after) {
    std::vector<std::pair<WPARAM, DWORD>> events;
    for (const auto& [id, old] : before) {
        const auto it = after.find(id);
        if (it != after.end() && Same(old, it->second)) continue;
        if (old.loggedOn) events.push_back({WTS_SESSION_LOGOFF, id});
        if (Active(old)) events.push_back({Disconnect(old), id});
        events.push_back({WTS_SESSION_TERMINATE, id});
    }
    for (const auto& [id, now] : after) {
        auto it = before.find(id);
        if (it == before.end() || !Same(it->second, now)) {
            events.push_back({WTS_SESSION_CREATE, id});
            if (Active(now)) events.push_back({Connect(now), id});
            if (now.loggedOn) events.push_back({WTS_SESSION_LOGON, id});
            continue;
        }
        const SessionState& old = it->second;
        if (Active(old) && !Active(now)) events.push_back({Disconnect(old), id});
        if (!Active(old) && Active(now)) events.push_back({Connect(now), id});
        if (!old.loggedOn && now.loggedOn) events.push_back({WTS_SESSION_LOGON, id});
        if (old.loggedOn && !now.loggedOn) events.push_back({WTS_SESSION_LOGOFF, id});
    }
    return events;
}

void Compare() {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // Without a registered window there is nobody to tell; the next registration takes a
    // fresh starting list.
    if (registry.windows.empty()) return;
    auto now = Snapshot();
    const auto events = Changes(registry.baseline, now);
    for (const auto& [window, flags] : registry.windows) {
        for (const auto& [code, session] : events) {
            // The agent runs as a service: its own session is 0.
            if (flags == NOTIFY_FOR_THIS_SESSION && session != 0) continue;
            PostMessageW(window, WM_WTSSESSION_CHANGE, code, static_cast<LPARAM>(session));
        }
    }
    registry.baseline = std::move(now);
}

void Watch() {
    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
    std::string watchedState;
    for (;;) {
        if (notify >= 0) {
            const std::string state = StateDirectory();
            if (state != watchedState && ::inotify_add_watch(notify, state.c_str(), kMask) >= 0)
                watchedState = state;
            // Adding a watch again is harmless; a source that appears later is picked up.
            ::inotify_add_watch(notify, "/run/systemd/sessions", kMask);
            ::inotify_add_watch(notify, SessionSource::UtmpPath().c_str(),
                                IN_MODIFY | IN_CLOSE_WRITE);
        }
        // A change is seen at once through the watches, else within a second.
        struct pollfd fd {
            notify, POLLIN, 0
        };
        if (notify >= 0) {
            ::poll(&fd, 1, 1000);
            alignas(inotify_event) char buffer[4096];
            while (::read(notify, buffer, sizeof buffer) > 0) {
            }
        } else {
            ::usleep(1000 * 1000);
        }
        Compare();
    }
}

}  // namespace

BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags) {
    if (Faults::Fail("WTSRegisterSessionNotification")) return FALSE;
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (dwFlags != NOTIFY_FOR_THIS_SESSION && dwFlags != NOTIFY_FOR_ALL_SESSIONS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // Changes count from the first registration on.
    if (registry.windows.empty()) registry.baseline = Snapshot();
    registry.windows[hWnd] = dwFlags;
    if (!registry.watching) {
        try {
            std::thread(Watch).detach();
        } catch (const std::exception&) {
            registry.windows.erase(hWnd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        registry.watching = true;
    }
    return TRUE;
}

std::size_t SessionNotify::Trigger(WPARAM event, DWORD sessionId) {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    std::size_t posted = 0;
    for (const auto& [window, flags] : registry.windows) {
        if (flags == NOTIFY_FOR_THIS_SESSION && sessionId != 0) continue;
        if (PostMessageW(window, WM_WTSSESSION_CHANGE, event, static_cast<LPARAM>(sessionId)))
            ++posted;
    }
    return posted;
}

BOOL WTSUnRegisterSessionNotification(HWND hWnd) {
    if (Faults::Fail("WTSUnRegisterSessionNotification")) return FALSE;
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    if (registry.windows.erase(hWnd) == 0 && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace WinApi
