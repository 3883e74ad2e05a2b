#pragma once

// Release functions for the slots that hold Windows handles, and the scope guard that
// calls one of them when it leaves scope. A slot is closed unless it is null or all bits
// set (INVALID_HANDLE_VALUE); it is null afterwards either way.

#include <cstdint>

#include "winapi/base.h"
#include "winapi/registry.h"
#include "winapi/svcmgr.h"

namespace Framework::WinUtils {

// True for a value that names something to close: neither 0 nor all bits set.
template <class T>
bool IsClosableHandle(T value) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value)) - 1 <=
           0xFFFFFFFFFFFFFFFDull;
}

void ReleaseHandle(WinApi::HANDLE& slot);
void ReleaseRegistryKey(WinApi::HKEY& slot);
void ReleaseServiceHandle(WinApi::SC_HANDLE& slot);

// Owns one slot and releases it on scope exit, also on exceptions.
template <class T, void (*Release)(T&)>
class HandleGuard {
public:
    HandleGuard() = default;
    explicit HandleGuard(T value) : value_(value) {}
    ~HandleGuard() { Release(value_); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

    T Get() const { return value_; }
    // The slot itself, for the call that fills it.
    T* Put() {
        Release(value_);
        return &value_;
    }

private:
    T value_{};
};

using ScopedHandle = HandleGuard<WinApi::HANDLE, &ReleaseHandle>;
using ScopedRegistryKey = HandleGuard<WinApi::HKEY, &ReleaseRegistryKey>;
using ScopedServiceHandle = HandleGuard<WinApi::SC_HANDLE, &ReleaseServiceHandle>;

}  // namespace Framework::WinUtils
