#pragma once

// Kernel-object handles, waits and local memory. Every object the layer hands out as a
// HANDLE lives in one table; CloseHandle drops the table's reference.

#include <memory>
#include <vector>

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

using HLOCAL = void*;

// What a handle names. Close functions and waits check it, so a handle of the wrong
// kind fails with ERROR_INVALID_HANDLE as on Windows.
enum class HandleKind {
    Unknown,
    File,
    FindFile,
    Process,
    Thread,
    Job,
    Event,
    Snapshot,
    Token,
    RegistryKey,
    ServiceManager,
    Service,
    Module,
    Wlan,
    Wts,
    VolumeSearch,
    Device,
    Trust,
    Notification,
    DeviceInfoSet,
};

// Base of everything a HANDLE can name.
class HandleObject {
public:
    virtual ~HandleObject() = default;
    virtual HandleKind Kind() const { return HandleKind::Unknown; }
};

// An object WaitForSingleObject and WaitForMultipleObjects can wait on: it is signalled
// while WaitDescriptor() polls readable (a pidfd, an eventfd...).
class WaitableObject : public HandleObject {
public:
    virtual int WaitDescriptor() const = 0;
    // The descriptor one wait polls, released with EndWait when the wait ends; objects
    // that hold no descriptor between waits open one here (-1 and errno on failure).
    virtual int BeginWait() { return WaitDescriptor(); }
    virtual void EndWait(int) {}
    // Called when a wait is satisfied by this object; an auto-reset object takes its
    // signal here and answers false when another waiter took it first.
    virtual bool ConsumeSignal() { return true; }
};

// Adds an object to the table and returns its new handle value.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null for an unknown or closed handle.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Removes a handle from the table without the checks of CloseHandle; false when unknown.
bool UnregisterHandle(HANDLE handle);

// Removes a handle only when it names an object of that kind; false (and
// ERROR_INVALID_HANDLE) otherwise. For the kind-specific close functions.
bool UnregisterHandleOfKind(HANDLE handle, HandleKind kind);

BOOL CloseHandle(HANDLE hObject);

// Every object in the table at the moment of the call (for handle inheritance).
std::vector<std::shared_ptr<HandleObject>> SnapshotHandleObjects();

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);

// Events over an eventfd: signalled while its counter is non-zero.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns null on success, as on Windows.
HLOCAL LocalFree(HLOCAL hMem);

}  // namespace WinApi
