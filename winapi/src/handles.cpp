/*
 * Keeps the process's handle table, which maps integer handle values to shared objects, and builds
 * events and waits on top of it. RegisterHandle hands out values, and lookups take their own
 * reference under a shared lock. Every close path removes the entry under the exclusive lock and
 * drops its reference only after the lock is released. Events are nonblocking eventfd counters.
 * WaitForMultipleObjects gets a descriptor from each object's BeginWait, polls the descriptors,
 * and asks ConsumeSignal to claim a signal, since another waiter may take it first. LocalAlloc and
 * LocalFree map onto malloc, calloc and free.
 */
#include "winapi/handles.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "currentprocess.h"
#include "winapi/faults.h"

namespace WinApi {

namespace {

// Maps each handle value to its object; the shared_ptr held here keeps the object alive until the
// entry is removed, while each lookup hands out a reference of its own.
struct HandleTable {
    // Lookups, which every call on a handle makes, share the lock; only registering and
    // closing take it alone.
    std::shared_mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
    // Multiples of 4 as on Windows; never 0 and never all ones.
    std::uintptr_t next = 0x1000;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // outlives static destructors
    return *table;
}

}  // namespace

// Each call takes the next value, 0x1000, 0x1004, 0x1008 and so on, so a value closed earlier is
// not handed to a later object while the counter grows.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    const std::uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// The returned reference keeps the object alive while the caller uses it, even if another thread
// closes the handle meanwhile; an unknown value gives null.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    auto& table = Table();
    std::shared_lock lock(table.mutex);
    auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

// Removes a handle of any kind and sets no last error; it returns false only when the value is
// unknown.
bool UnregisterHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> dropped;
    auto& table = Table();
    {
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table.objects.end()) return false;
        dropped = std::move(it->second);
        table.objects.erase(it);
    }
    // The object's destructor (which may close descriptors) runs outside the lock.
    dropped.reset();
    return true;
}

// As UnregisterHandle, but for a kind's own close function: a value naming another kind stays
// registered and fails with ERROR_INVALID_HANDLE.
bool UnregisterHandleOfKind(HANDLE handle, HandleKind kind) {
    std::shared_ptr<HandleObject> dropped;
    auto& table = Table();
    {
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table.objects.end() || it->second->Kind() != kind) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        dropped = std::move(it->second);
        table.objects.erase(it);
    }
    dropped.reset();
    return true;
}

namespace {

// Kinds that Windows closes only with their own function (FindClose, RegCloseKey,
// CloseServiceHandle, FreeLibrary, WlanCloseHandle, WTSCloseServer, WinVerifyTrust...):
// they are no kernel objects, and CloseHandle refuses them.
bool ClosedByCloseHandle(HandleKind kind) {
    // Kinds not listed, Event among them, are closed by CloseHandle.
    switch (kind) {
        case HandleKind::FindFile:
        case HandleKind::VolumeSearch:
        case HandleKind::RegistryKey:
        case HandleKind::ServiceManager:
        case HandleKind::Service:
        case HandleKind::Module:
        case HandleKind::Wlan:
        case HandleKind::Wts:
        case HandleKind::Trust:
        case HandleKind::DeviceInfoSet:
            return false;
        default:
            return true;
    }
}

}  // namespace

// Copies the references under the lock so the caller can walk every registered object without
// holding it; objects closed afterwards live on until the vector is dropped.
std::vector<std::shared_ptr<HandleObject>> SnapshotHandleObjects() {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    std::vector<std::shared_ptr<HandleObject>> objects;
    objects.reserve(table.objects.size());
    for (const auto& entry : table.objects) objects.push_back(entry.second);
    return objects;
}

// A handle of a kind with its own close function is refused and stays registered.
BOOL CloseHandle(HANDLE hObject) {
    if (Faults::Fail("CloseHandle")) return FALSE;
    std::shared_ptr<HandleObject> dropped;
    auto& table = Table();
    {
        std::lock_guard lock(table.mutex);
        auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(hObject));
        if (it == table.objects.end() || !ClosedByCloseHandle(it->second->Kind())) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        dropped = std::move(it->second);
        table.objects.erase(it);
    }
    dropped.reset();
    return TRUE;
}

namespace {

// A Windows event on a nonblocking eventfd, where a counter above zero is the signalled state; an
// auto-reset event gives its signal to the one waiter whose read drains the counter, a
// manual-reset one stays signalled until ResetEvent.
class EventObject : public WaitableObject {
public:
    EventObject(int fd, bool manualReset) : fd_(fd), manualReset_(manualReset) {}
    ~EventObject() override { ::close(fd_); }
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    HandleKind Kind() const override { return HandleKind::Event; }
    int WaitDescriptor() const override { return fd_; }
    // A manual-reset event reports success without consuming; an auto-reset one succeeds only if
    // its read gets the counter, so of two waiters woken together only one wins.
    bool ConsumeSignal() override { return manualReset_ || Take(); }

    void Set() {
        // Only a reset event is raised, so the counter stays small.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
    bool Take() {
        std::uint64_t value = 0;
        // The nonblocking read fails on a zero counter, giving false instead of blocking; a
        // successful read resets the counter to 0.
        return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    }

private:
    int fd_;
    bool manualReset_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, or -1 for no deadline.
int RemainingMs(DWORD total, Clock::time_point start) {
    // With a 500 ms limit and 120 ms elapsed this gives 380; from 500 ms elapsed on it gives 0,
    // which the callers turn into WAIT_TIMEOUT.
    if (total == INFINITE) return -1;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return elapsed >= total ? 0 : static_cast<int>(total - elapsed);
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (Faults::Fail("WaitForMultipleObjects")) return WAIT_FAILED;
    std::vector<std::shared_ptr<WaitableObject>> objects;
    for (DWORD i = 0; i < nCount; ++i) {
        // The current-process pseudo-handle names the calling process.
        auto object = lpHandles[i] == INVALID_HANDLE_VALUE
                          ? CurrentProcessWaitable()
                          : LookupHandleAs<WaitableObject>(lpHandles[i]);
        if (object == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    // Descriptors opened for this wait close when it ends.
    struct Descriptors {
        std::vector<std::shared_ptr<WaitableObject>>& objects;
        std::vector<int> fds;
        // Runs on every return, including a failure part way through BeginWait: only the
        // descriptors already obtained are ended, each with the object at its index.
        ~Descriptors() {
            for (std::size_t i = 0; i < fds.size(); ++i) objects[i]->EndWait(fds[i]);
        }
    } waited{objects, {}};
    for (auto& object : objects) {
        // A negative result from BeginWait fails the call with the error mapped from errno.
        const int fd = object->BeginWait();
        if (fd < 0) {
            SetLastError(ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        waited.fds.push_back(fd);
    }
    const auto start = Clock::now();
    constexpr short kSignalled = POLLIN | POLLHUP | POLLERR;
    std::vector<pollfd> fds(nCount);
    // Wait-all succeeds only when every object is signalled at one look; it then consumes each
    // signal and returns WAIT_OBJECT_0 only if all were taken.
    if (bWaitAll) {
        std::vector<pollfd> unsignalled;
        for (;;) {
            for (DWORD i = 0; i < nCount; ++i) fds[i] = {objects[i]->WaitDescriptor(), POLLIN, 0};
            if (::poll(fds.data(), fds.size(), 0) < 0 && errno != EINTR) {
                SetLastError(ErrorFromErrno(errno));
                return WAIT_FAILED;
            }
            unsignalled.clear();
            for (const auto& p : fds) {
                if ((p.revents & kSignalled) == 0) unsignalled.push_back({p.fd, POLLIN, 0});
            }
            if (unsignalled.empty()) {
                bool taken = true;
                // ConsumeSignal stands before the && so every object is consumed even after one
                // fails; when any fails, the loop starts over with fresh states.
                for (auto& object : objects) taken = object->ConsumeSignal() && taken;
                if (taken) return WAIT_OBJECT_0;
                continue;
            }
            // Sleeps until one of those not signalled yet is; then every object is looked at
            // again, as a signalled one may have been taken meanwhile.
            const int timeout = RemainingMs(dwMilliseconds, start);
            if (timeout == 0) return WAIT_TIMEOUT;
            if (::poll(unsignalled.data(), unsignalled.size(), timeout) < 0 && errno != EINTR) {
                SetLastError(ErrorFromErrno(errno));
                return WAIT_FAILED;
            }
        }
    }
    // Wait-any: the poll sleeps up to the time left, or forever for INFINITE since RemainingMs
    // gives -1, and an interrupted poll retries with the time recomputed.
    for (;;) {
        for (DWORD i = 0; i < nCount; ++i) fds[i] = {waited.fds[i], POLLIN, 0};
        const int timeout = RemainingMs(dwMilliseconds, start);
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        if (ready == 0) {
            // A poll that returned with time still left goes round again; only a poll given 0 ms
            // reports WAIT_TIMEOUT.
            if (timeout == 0) return WAIT_TIMEOUT;
            continue;
        }
        // Objects are tried in index order, so the lowest one whose signal is consumed wins as
        // WAIT_OBJECT_0 + i; if every consumption fails, the poll runs again.
        for (DWORD i = 0; i < nCount; ++i) {
            if ((fds[i].revents & kSignalled) && objects[i]->ConsumeSignal()) {
                return WAIT_OBJECT_0 + i;
            }
        }
    }
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
    if (Faults::Fail("CreateEventW")) return nullptr;
    // An initial state of TRUE starts the counter at 1; EFD_NONBLOCK lets Take and ConsumeSignal
    // fail instead of blocking, and a failure returns null.
    const int fd = ::eventfd(bInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
    }
    return RegisterHandle(std::make_shared<EventObject>(fd, bManualReset != FALSE));
}

BOOL SetEvent(HANDLE hEvent) {
    // A handle that LookupHandleAs does not resolve to an EventObject fails with
    // ERROR_INVALID_HANDLE.
    auto event = LookupHandleAs<EventObject>(hEvent);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto event = LookupHandleAs<EventObject>(hEvent);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The read's result is ignored, so resetting an event that is not signalled still succeeds.
    event->Take();
    return TRUE;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // A zero-byte request still allocates one byte, so success returns a non-null pointer;
    // LMEM_ZEROINIT, which LPTR includes, picks calloc.
    void* memory = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1)
                                            : std::malloc(uBytes ? uBytes : 1);
    if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL hMem) {
    // Returns null whatever it is given, the Windows success value; std::free releases blocks from
    // LocalAlloc.
    std::free(hMem);
    return nullptr;
}

}  // namespace WinApi
