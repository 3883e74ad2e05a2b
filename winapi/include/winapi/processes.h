#pragma once

// Processes, tokens and Toolhelp snapshots over /proc and pidfds.
//
// A process handle names one process for its whole life: it is the pid and the
// process's start time, so it never reaches another process that later gets the same
// pid; a pidfd is opened only for the call that needs one. The current-process pseudo-handle is all
// ones (GetCurrentProcess) and is never closed. See README.md for which Linux figure stands for
// each Windows one.

#include "winapi/base.h"
#include "winapi/handles.h"
#include "winapi/security.h"
#include "winapi/types.h"

namespace WinApi {

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

constexpr DWORD STILL_ACTIVE = 259;

// Fails with ERROR_INVALID_PARAMETER (87) when no process has the id (also for 0),
// ERROR_ACCESS_DENIED (5) when the caller may not inspect it.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// The image path of the process (hModule must be null) in C:\ form: the path it started
// from, also once the file there has been replaced or removed. A path that does not fit is
// cut to nSize - 1 units with a terminator; the call then returns nSize and sets
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// The layer's own call, with no Windows counterpart: *pbIsImage tells whether the file at
// lpFileName is the process's running image (the file it executes, same device and inode),
// rather than another put at its path since or nothing at all. Needs the rights of
// GetModuleFileNameExW. Fails with ERROR_PARTIAL_COPY once the process has ended (and for
// kernel threads), ERROR_ACCESS_DENIED when its image may not be inspected.
BOOL IsProcessImageFileW(HANDLE hProcess, LPCWSTR lpFileName, BOOL* pbIsImage);
// The layer's own call, with no Windows counterpart: the identity of the process's running
// program, read now: the volume serial number and the file index of the file it executes
// (here its device and inode), what tells this run of a program from another run of the
// same file (its exec marks, 0 when unknown or laid out alike in every run; a process can
// set them, so equal starts alone prove nothing), and the file's stamp (its birth and
// content stamp folded: another for a new file on the same index, or for the same file with
// other content), read together. Two readings name the same file only when both numbers
// are equal; a program put at the same path since is another file, the same file rewritten
// has another stamp, and the same file exec'd again has another start. Rights and failures
// as IsProcessImageFileW.
BOOL GetProcessImageFileId(HANDLE hProcess, ULONGLONG* pVolumeSerialNumber, ULONGLONG* pFileIndex,
                           ULONGLONG* pProgramStart, ULONGLONG* pFileStamp);

// The layer's own call, with no Windows counterpart (there a running image cannot be
// replaced, renamed or removed): opens the file the process executes, its running image,
// whatever became of the path it started from since, without reading it, and writes to
// lpPath (*lpcchPath characters) a path that reaches that very file for as long as the
// returned handle stays open; *lpcchPath becomes its length. Close the handle with
// CloseHandle. Rights and failures as IsProcessImageFileW; ERROR_INSUFFICIENT_BUFFER with
// the length needed (terminator included) in *lpcchPath.
HANDLE OpenProcessImageFileW(HANDLE hProcess, LPWSTR lpPath, DWORD* lpcchPath);
// The layer's own call, with no Windows counterpart (there a running image cannot be
// replaced): opens the file at lpFileName, without reading it, only while it is the program
// file that GetProcessImageFileId gave (its volume serial number and file index and, unless
// FileStamp is 0, its stamp), compared on the open file itself; writes to lpPath a path that
// reaches that very file for as long as the returned handle stays open, as
// OpenProcessImageFileW does. Fails with ERROR_FILE_NOT_FOUND when the file there is another
// one or none, ERROR_NOT_READY when its file system did not answer in time, and as a path
// resolution fails.
HANDLE OpenImageFileByIdW(LPCWSTR lpFileName, ULONGLONG VolumeSerialNumber, ULONGLONG FileIndex,
                          ULONGLONG FileStamp, LPWSTR lpPath, DWORD* lpcchPath);

BOOL GetProcessTimes(HANDLE hProcess, FILETIME* lpCreationTime, FILETIME* lpExitTime,
                     FILETIME* lpKernelTime, FILETIME* lpUserTime);

// 72 bytes, as on 64-bit Windows.
struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};

BOOL GetProcessMemoryInfo(HANDLE Process, PROCESS_MEMORY_COUNTERS* ppsmemCounters, DWORD cb);

struct IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
};

BOOL GetProcessIoCounters(HANDLE hProcess, IO_COUNTERS* lpIoCounters);
BOOL GetProcessHandleCount(HANDLE hProcess, DWORD* pdwHandleCount);

// STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
// The layer's own: the signal that ended the process (its exit code reads 128 + it), 0
// when it exited by itself, STILL_ACTIVE while it runs.
BOOL GetProcessExitSignal(HANDLE hProcess, DWORD* lpSignal);
// Needs PROCESS_TERMINATE. A process that has already ended fails with ERROR_ACCESS_DENIED.
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);

// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// Tokens: only the user of the token can be asked for.
constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle);
// TokenUser: a TOKEN_USER whose SID follows it in the same buffer. A buffer that is too
// small fails with ERROR_INSUFFICIENT_BUFFER and *ReturnLength set to the size needed.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength,
                         DWORD* ReturnLength);

// Toolhelp: only process snapshots. The snapshot is taken when it is created.
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

// 568 bytes, as on 64-bit Windows.
struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[260];
};

// INVALID_HANDLE_VALUE on failure.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// ERROR_NO_MORE_FILES (18) past the last entry; ERROR_BAD_LENGTH when dwSize is too small.
BOOL Process32FirstW(HANDLE hSnapshot, PROCESSENTRY32W* lppe);
BOOL Process32NextW(HANDLE hSnapshot, PROCESSENTRY32W* lppe);

// The C runtime's command interpreter. "taskkill [/F] [/T] /PID n [/PID n ...]" is carried
// out by the layer (with /T every tree is stopped, then killed deepest first); any other
// text runs through /bin/sh -c. Returns the command's exit status (taskkill: 0, 1 when a
// process was refused, or 128 when no process had one of the ids); a null command asks
// whether an interpreter exists.
int _wsystem(const WCHAR* command);

}  // namespace WinApi
