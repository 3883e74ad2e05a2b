#pragma once

// Environment variables and the Windows and system directories.
//
// The Windows directory is "Windows" inside the state directory, reported in C:\ form,
// with "System32" and "TEMP" below it (created on first use). SystemRoot, windir,
// SystemDrive, COMSPEC and TEMP come from the layer when the process environment
// lacks them. Variable names compare case-insensitively, as on Windows.

#include <string>

#include "winapi/base.h"

namespace WinApi {

// Length without the terminator when the value fits in nSize units; otherwise the size
// needed including the terminator. 0 with ERROR_ENVVAR_NOT_FOUND when the variable is missing.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);

// Replaces every %NAME% of a defined variable; an undefined one is left as written.
// Returns the units needed including the terminator (also when nSize is too small).
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

// Length without the terminator on success; the size needed including it when uSize is
// too small; 0 on failure.
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

// Linux path of the Windows directory (created on demand with System32 and TEMP).
std::string WindowsDirectoryHostPath();

}  // namespace WinApi
