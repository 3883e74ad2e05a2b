/*
 * Gives the layer the Windows integer widths, handle and callback types, Win32 error numbers and
 * the calls that store and read a last error. Every alias has a fixed-width standard type, so
 * structures built from them keep the sizes Windows code expects on any host. The error constants
 * are what the layer's failing calls report through SetLastError, and ErrorFromErrno turns a host
 * errno into one of them. StateDirectory names where the layer keeps its files on the host.
 */
#pragma once

// Base types, error codes and the thread-local last error of the Windows stand-in layer.

#include <cstddef>
#include <cstdint>
#include <string>

namespace WinApi {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using LSTATUS = LONG;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using DWORDLONG = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using HMODULE = void*;
using FARPROC = void (*)();

// BOOL is a 32-bit int, so a BOOL result should be tested as nonzero rather than compared with
// TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Both all ones, as on Windows.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Each value is the Win32 error number of the same name, so the constants are not kept in numeric
// order; 0 alone means success.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
// Accounts.
constexpr DWORD ERROR_INVALID_LEVEL = 124;
// Process creation, jobs and file pointers.
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;

// Host figures.
constexpr DWORD ERROR_INVALID_DATA = 13;
// ERROR_BAD_LENGTH and ERROR_BUFFER_OVERFLOW are separate codes from ERROR_INSUFFICIENT_BUFFER and
// ERROR_MORE_DATA, and callers that test for a too-small buffer must check the code the failing
// call reports.
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
// Processes and Toolhelp.
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_PARTIAL_COPY = 299;

// IP Helper, WLAN and the service control manager.
constexpr DWORD ERROR_NO_DATA = 232;
// ERROR_IO_PENDING reports an operation still in progress, not a failure.
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_INVALID_STATE = 5023;

// Devices (SetupAPI) and volume information.
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_UNRECOGNIZED_VOLUME = 1005;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
// Bit 31 is set here, so HRESULT_FROM_WIN32 in com.h passes it through unchanged, whereas
// ERROR_ACCESS_DENIED (5) becomes 0x80070005.
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_DIR_NOT_ROOT = 144;
constexpr DWORD ERROR_DIRECTORY = 267;

// Message texts and Task Scheduler.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_ONLY_IF_CONNECTED = 1251;
constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 15100;

// Answers the code most recently stored by SetLastError; read it straight after the failing call,
// before another call can store a new one.
DWORD GetLastError();
// Stores a code for a later GetLastError; ERROR_SUCCESS clears it.
void SetLastError(DWORD error);

// Maps an errno value to the nearest Windows error code; an errno without a Windows
// counterpart is ERROR_INVALID_FUNCTION, never passed through.
DWORD ErrorFromErrno(int err);

// The layer's state directory: $QEL_WINAPI_STATE, else /var/lib/qel-agent/winapi.
std::string StateDirectory();

}  // namespace WinApi
