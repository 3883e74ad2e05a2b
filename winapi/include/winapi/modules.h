#pragma once

// Modules: the layer's own system libraries, found by file name in the system directory.
//
// A library "loads" when it is in the layer's library table and is not marked absent in
// "libraries.json" of the state directory; GetProcAddress returns the layer's function of
// that name unless the state file marks it missing. Each library has its own handle.

#include <string>
#include <type_traits>

#include "winapi/base.h"

namespace WinApi {

constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

// A file name, or a full path whose directory is the system directory; ".dll" is
// appended to a name without an extension. ERROR_MOD_NOT_FOUND when the library is
// unknown, absent, or asked for in another directory.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);

// ERROR_PROC_NOT_FOUND when the library lacks the function.
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);

BOOL FreeLibrary(HMODULE hLibModule);

// nullptr gives the running executable's handle; a name, the handle of that library while
// it is loaded (ERROR_MOD_NOT_FOUND otherwise). No reference is taken.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// nullptr names the running executable. Truncates to nSize - 1 units with a terminator and
// fails with ERROR_INSUFFICIENT_BUFFER when the path does not fit.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

namespace Modules {

// In-process additions to the export table, for tests of callers that bind functions the
// layer does not implement yet. Clear() drops them.
void AddExport(const std::string& library, const std::string& function, FARPROC address);
// The same, checked at compile time against the export's pointer type (exports.h):
// AddTypedExport<PFN_WlanOpenHandle>("wlanapi.dll", "WlanOpenHandle", &Fake).
template <class Pointer>
void AddTypedExport(const std::string& library, const std::string& function, Pointer address) {
    static_assert(std::is_pointer_v<Pointer> && std::is_function_v<std::remove_pointer_t<Pointer>>);
    AddExport(library, function, reinterpret_cast<FARPROC>(address));
}
void Clear();

}  // namespace Modules

}  // namespace WinApi
