#pragma once

// Process creation: CreateProcessW over fork/exec, the main-thread handle and
// ResumeThread, and Sleep. "cmd.exe /c TEXT" runs /bin/sh -c TEXT; "powershell.exe"
// runs pwsh with the same arguments (error 2 without pwsh); any other program is
// resolved through the path model, or through PATH for a bare name.

#include <cstddef>
#include <string>
#include <vector>

#include "winapi/base.h"
#include "winapi/handles.h"
#include "winapi/types.h"

namespace WinApi {

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Standard input is always empty. Standard output and error are the handles of
// lpStartupInfo with STARTF_USESTDHANDLES; otherwise the agent's own, or nothing with
// CREATE_NO_WINDOW. With bInheritHandles, every handle marked inheritable reaches the
// child. The child is reaped by the layer; its exit code stays for GetExitCodeProcess.
// A command line of kMaxCommandLine characters or more (the terminating null counts)
// fails with ERROR_FILENAME_EXCED_RANGE. A program that cannot be executed fails the
// call, or ResumeThread of a suspended child, with the cause (ERROR_BAD_EXE_FORMAT
// for a file that is no program).
constexpr std::size_t kMaxCommandLine = 32767;
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    SECURITY_ATTRIBUTES* lpProcessAttributes,
                    SECURITY_ATTRIBUTES* lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    STARTUPINFOW* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation);

// The previous suspend count, or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE hThread);

void Sleep(DWORD dwMilliseconds);

namespace ProcessCreation {

// Splits a command line by the Windows rules (program name first).
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// Test hook: while recording, every command line CreateProcessW receives is kept.
void StartRecording();
void StopRecording();
std::vector<std::u16string> RecordedCommandLines();

}  // namespace ProcessCreation

}  // namespace WinApi
