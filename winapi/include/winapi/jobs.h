#pragma once

// Job objects. A job is the set of processes assigned to it and everything they start:
// a cgroup v2 of its own where the host lets the layer create one, else a process
// group. With kill-on-close, closing the last handle kills every process in it.

#include "winapi/base.h"
#include "winapi/handles.h"
#include "winapi/types.h"

namespace WinApi {

using JOBOBJECTINFOCLASS = int;
constexpr JOBOBJECTINFOCLASS JobObjectExtendedLimitInformation = 9;

constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    ULONGLONG IoInfo[6];  // the job's I/O counters; not kept here
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
};

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES* lpJobAttributes, LPCWSTR lpName);
// Only the extended limit information is kept, and of it only the kill-on-close flag.
BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                             LPVOID lpJobObjectInformation, DWORD cbJobObjectInformationLength);
BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);

}  // namespace WinApi
