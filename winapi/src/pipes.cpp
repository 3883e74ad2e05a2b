/*
 * Builds an anonymous pipe on pipe2 and registers its read and write ends as two FileObject
 * handles. Both ends get the inheritability asked for in the security attributes.
 * SetHandleInformation can later change only that inherit flag on any FileObject handle.
 */
#include "winapi/pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "winapi/faults.h"
#include "winapi/files.h"

namespace WinApi {

BOOL CreatePipe(HANDLE* hReadPipe, HANDLE* hWritePipe, SECURITY_ATTRIBUTES* lpPipeAttributes,
                DWORD nSize) {
    if (hReadPipe == nullptr || hWritePipe == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *hReadPipe = nullptr;
    *hWritePipe = nullptr;
    // The outputs are already null here, so an injected failure leaves no half-made handles.
    if (Faults::Fail("CreatePipe")) return FALSE;
    int ends[2] = {-1, -1};
    // O_CLOEXEC keeps exec from carrying the descriptors; inheritability is recorded in the
    // inheritable fields below.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // Best effort: the system keeps its default when the size is refused.
    if (nSize > 0) ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(nSize & 0x7FFFFFFF));
    // Null attributes make both ends not inheritable.
    const bool inheritable = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
    auto reader = std::make_shared<FileObject>(ends[0], std::string(), false);
    auto writer = std::make_shared<FileObject>(ends[1], std::string(), false);
    reader->inheritable = inheritable;
    writer->inheritable = inheritable;
    *hReadPipe = RegisterHandle(std::move(reader));
    *hWritePipe = RegisterHandle(std::move(writer));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
    auto file = LookupHandleAs<FileObject>(hObject);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Any mask bit besides HANDLE_FLAG_INHERIT is refused before anything changes; a zero mask
    // succeeds and changes nothing.
    if ((dwMask & ~HANDLE_FLAG_INHERIT) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // With mask and flags both HANDLE_FLAG_INHERIT the handle becomes inheritable; with flags 0 it
    // stops being so.
    if (dwMask & HANDLE_FLAG_INHERIT) file->inheritable = (dwFlags & HANDLE_FLAG_INHERIT) != 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace WinApi
