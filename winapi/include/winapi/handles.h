#pragma once

// Kernel-object handles and local memory. Every object the layer hands out as a
// HANDLE lives in one table; CloseHandle drops the table's reference.

#include <memory>

#include "winapi/base.h"

namespace WinApi {

using HLOCAL = void*;

// Base of everything a HANDLE can name.
class HandleObject {
public:
    virtual ~HandleObject() = default;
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

BOOL CloseHandle(HANDLE hObject);

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns null on success, as on Windows.
HLOCAL LocalFree(HLOCAL hMem);

}  // namespace WinApi
