// Message-only windows and per-thread message queues.

#include "winapi/messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winapi/casefold.h"

namespace WinApi {

namespace {

// One per thread, made on that thread's first call to ThreadQueue and shared by every window that
// thread creates. The quit flag and code hold a pending quit that GetMessageW reports only once
// nothing matching remains; a second PostQuitMessage before then replaces the code.
struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<MSG> messages;
    bool quit = false;
    int quitCode = 0;
};

// Names match case-insensitively through EqualNoCase. RegisterClassW refuses a name already
// registered for the same instance, but CreateWindowExW ignores the instance and takes the first
// matching class in registration order.
struct WindowClass {
    std::u16string name;
    HINSTANCE instance = nullptr;
    WNDPROC proc = nullptr;
};

// The owner is the creating thread, and only it may destroy the window, filter GetMessageW on it
// or dispatch to it. The queue pointer keeps that thread's queue alive for PostMessageW.
struct Window {
    WNDPROC proc = nullptr;
    std::thread::id owner;
    std::shared_ptr<Queue> queue;
};

struct Store {
    std::mutex mutex;
    std::vector<WindowClass> classes;
    std::map<std::uintptr_t, Window> windows;
    // Handles are keys here: the first window gets 0x10010, the next 0x10014, and so on, so a
    // destroyed window's value is not handed out again.
    std::uintptr_t next = 0x10010;
};

Store& Windows() {
    static Store* store = new Store;  // outlives every thread
    return *store;
}

std::shared_ptr<Queue>& ThreadQueue() {
    // thread_local gives each thread its own queue on first use; copies held by windows keep it
    // alive after the thread exits.
    thread_local std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    return queue;
}

std::uintptr_t Key(HWND hWnd) {
    return reinterpret_cast<std::uintptr_t>(hWnd);
}

// Truncating to 32 bits makes the stamp wrap about every 49.7 days, since 2^32 milliseconds is
// that long.
std::uint32_t Milliseconds() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// The atom is 0xC000 plus the class count after the append, so the first class gets 0xC001 and the
// second 0xC002. Classes are never removed.
ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr ||
        lpWndClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& store = Windows();
    std::lock_guard lock(store.mutex);
    const std::u16string name(lpWndClass->lpszClassName);
    for (const auto& existing : store.classes) {
        if (existing.instance == lpWndClass->hInstance && EqualNoCase(existing.name, name)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    store.classes.push_back({name, lpWndClass->hInstance, lpWndClass->lpfnWndProc});
    return static_cast<ATOM>(0xC000 + store.classes.size());
}

// Only the class name is used; every other argument is ignored. The window is bound to the calling
// thread and to its queue.
HWND CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                     HINSTANCE, LPVOID) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    auto& store = Windows();
    std::lock_guard lock(store.mutex);
    const std::u16string name(lpClassName);
    for (const auto& windowClass : store.classes) {
        if (!EqualNoCase(windowClass.name, name)) continue;
        const std::uintptr_t key = store.next;
        store.next += 4;
        store.windows[key] = {windowClass.proc, std::this_thread::get_id(), ThreadQueue()};
        return reinterpret_cast<HWND>(key);
    }
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
}

BOOL IsWindow(HWND hWnd) {
    auto& store = Windows();
    std::lock_guard lock(store.mutex);
    return store.windows.count(Key(hWnd)) != 0 ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hWnd) {
    // A message-only window has nothing to paint.
    if (IsWindow(hWnd)) return TRUE;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

// Runs in two locked phases around the WM_DESTROY call; a thread other than the owner gets
// ERROR_ACCESS_DENIED.
BOOL DestroyWindow(HWND hWnd) {
    auto& store = Windows();
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(store.mutex);
        auto it = store.windows.find(Key(hWnd));
        if (it == store.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (it->second.owner != std::this_thread::get_id()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        proc = it->second.proc;
    }
    // The procedure runs with no lock held, so it may post messages or destroy this same window
    // without deadlocking on the non-recursive store mutex.
    proc(hWnd, WM_DESTROY, 0, 0);
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(store.mutex);
        auto it = store.windows.find(Key(hWnd));
        if (it == store.windows.end()) return TRUE;  // destroyed while handling WM_DESTROY
        queue = it->second.queue;
        store.windows.erase(it);
    }
    // Messages already queued for the handle are dropped; the store lock is released first, so the
    // two locks are not nested here.
    std::lock_guard lock(queue->mutex);
    std::erase_if(queue->messages, [&](const MSG& msg) { return msg.hwnd == hWnd; });
    return TRUE;
}

// A null handle posts a thread message to the caller's own queue; otherwise the message goes to
// the owner thread's queue, from any thread.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Queue> queue;
    if (hWnd == nullptr) {
        queue = ThreadQueue();
    } else {
        auto& store = Windows();
        std::lock_guard lock(store.mutex);
        auto it = store.windows.find(Key(hWnd));
        if (it == store.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = it->second.queue;
    }
    {
        std::lock_guard lock(queue->mutex);
        queue->messages.push_back({hWnd, Msg, wParam, lParam, Milliseconds(), {0, 0}});
    }
    queue->ready.notify_all();
    return TRUE;
}

// Sets a flag on the calling thread's queue instead of queuing WM_QUIT, so the quit is seen only
// after other matching messages.
void PostQuitMessage(int nExitCode) {
    auto& queue = *ThreadQueue();
    {
        std::lock_guard lock(queue.mutex);
        queue.quit = true;
        queue.quitCode = nExitCode;
    }
    queue.ready.notify_all();
}

// Returns -1 for a null output or a handle not owned by the calling thread. Messages are taken in
// posting order, first match only: a filter of 0 to 0 takes any, 0x400 to 0x400 only message
// 0x400. A WM_QUIT posted with PostMessageW also returns FALSE.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr) {
        auto& store = Windows();
        std::lock_guard lock(store.mutex);
        auto it = store.windows.find(Key(hWnd));
        if (it == store.windows.end() || it->second.owner != std::this_thread::get_id()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
    }
    const bool anyMessage = wMsgFilterMin == 0 && wMsgFilterMax == 0;
    auto& queue = *ThreadQueue();
    std::unique_lock lock(queue.mutex);
    for (;;) {
        for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
            if (hWnd != nullptr && it->hwnd != hWnd) continue;
            if (!anyMessage && (it->message < wMsgFilterMin || it->message > wMsgFilterMax))
                continue;
            *lpMsg = *it;
            queue.messages.erase(it);
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        // WM_QUIT comes once the queue holds nothing else the caller asked for.
        if (queue.quit) {
            // Clearing the flag reports the quit once; the handle and range filters do not apply
            // to it.
            queue.quit = false;
            *lpMsg = {nullptr, WM_QUIT,        static_cast<WPARAM>(queue.quitCode),
                      0,       Milliseconds(), {0, 0}};
            return FALSE;
        }
        queue.ready.wait(lock);
    }
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;  // no keyboard input reaches these windows
}

// Thread messages and handles that are gone or owned by another thread return 0 without a call.
// The procedure runs unlocked so it can re-enter these functions.
LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return 0;
    WNDPROC proc = nullptr;
    {
        auto& store = Windows();
        std::lock_guard lock(store.mutex);
        auto it = store.windows.find(Key(lpMsg->hwnd));
        if (it == store.windows.end() || it->second.owner != std::this_thread::get_id()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        proc = it->second.proc;
    }
    return proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Only WM_CLOSE is acted on; DestroyWindow then sends WM_DESTROY to the procedure before this
// returns. Every message yields 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    if (Msg == WM_CLOSE) DestroyWindow(hWnd);
    return 0;
}

}  // namespace WinApi
