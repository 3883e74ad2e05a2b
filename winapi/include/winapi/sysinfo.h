#pragma once

// Environment variables, the Windows and system directories, and the host's figures:
// names, time zone, clocks, CPU times, memory and processor description.
//
// The Windows directory is "Windows" inside the state directory, reported in C:\ form,
// with "System32" and "TEMP" below it (created on first use). SystemRoot, windir,
// SystemDrive, COMSPEC and TEMP come from the layer when the process environment
// lacks them. Variable names compare case-insensitively, as on Windows.

#include <chrono>
#include <functional>
#include <string>

#include "winapi/base.h"
#include "winapi/types.h"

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

// --- Host figures. The host name comes from the kernel unless "hostName" of host.json in the
// state directory names another; "tickCountOffset" there (milliseconds) is added to the tick
// count, so that tests can reach the 32-bit wrap. ---

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// The NetBIOS form of the host name: up to its first dot, upper case, at most 15 characters.
// With *nSize too small for it and its terminator: FALSE, ERROR_BUFFER_OVERFLOW and the size
// needed in *nSize; otherwise the length without the terminator in *nSize.
BOOL GetComputerNameW(LPWSTR lpBuffer, DWORD* nSize);

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

struct TIME_ZONE_INFORMATION {
    LONG Bias;  // minutes; UTC = local time + bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// The zone of the C library (TZ, else /etc/localtime). The names are its abbreviations
// ("CET", "CEST"); a zone without daylight saving answers TIME_ZONE_ID_UNKNOWN. The transition
// dates are not filled.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* lpTimeZoneInformation);

// Milliseconds since boot (CLOCK_BOOTTIME, which counts suspended time as Windows does).
ULONGLONG GetTickCount64();
DWORD GetTickCount();

void GetSystemTime(SYSTEMTIME* lpSystemTime);
// The clock's time in the C library's zone (TZ, else /etc/localtime).
void GetLocalTime(SYSTEMTIME* lpSystemTime);
// The clock GetLocalTime reads, so that tests can stand at any local date and time;
// null restores the system clock.
void SetLocalTimeClock(std::function<std::chrono::system_clock::time_point()> now);
// FALSE with ERROR_INVALID_PARAMETER for a field out of range (years 1601 to 30827).
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);

// Sums over all processors since boot from /proc/stat: user = user + nice; kernel = system +
// irq + softirq + idle + iowait (Windows counts idle time as kernel time); idle = idle + iowait.
BOOL GetSystemTimes(FILETIME* lpIdleTime, FILETIME* lpKernelTime, FILETIME* lpUserTime);

struct PERFORMANCE_INFORMATION {
    DWORD cb;
    SIZE_T CommitTotal;
    SIZE_T CommitLimit;
    SIZE_T CommitPeak;
    SIZE_T PhysicalTotal;
    SIZE_T PhysicalAvailable;
    SIZE_T SystemCache;
    SIZE_T KernelTotal;
    SIZE_T KernelPaged;
    SIZE_T KernelNonpaged;
    SIZE_T PageSize;
    DWORD HandleCount;
    DWORD ProcessCount;
    DWORD ThreadCount;
};

// Figures in pages from /proc/meminfo (see README.md for each source). cb below the
// structure's size: FALSE with ERROR_BAD_LENGTH.
BOOL GetPerformanceInfo(PERFORMANCE_INFORMATION* pPerformanceInformation, DWORD cb);

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    ULONG_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

void GetSystemInfo(SYSTEM_INFO* lpSystemInfo);

}  // namespace WinApi
