#pragma once

// Anonymous pipes. Both ends are file handles: ReadFile, WriteFile, DuplicateHandle and
// CloseHandle work on them, and either can be a child's standard handle. A read returns
// what the pipe holds (waiting for at least one byte), and 0 bytes once every write end,
// the children's included, is closed.

#include "winapi/base.h"
#include "winapi/handles.h"
#include "winapi/types.h"

namespace WinApi {

// nSize is a hint for the pipe's buffer (0: the system's default). The handles are
// inheritable when lpPipeAttributes says so.
BOOL CreatePipe(HANDLE* hReadPipe, HANDLE* hWritePipe, SECURITY_ATTRIBUTES* lpPipeAttributes,
                DWORD nSize);

constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;

// Only HANDLE_FLAG_INHERIT, only on file handles (a pipe's end included); other kinds
// fail with ERROR_INVALID_HANDLE.
BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);

}  // namespace WinApi
