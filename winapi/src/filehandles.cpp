/*
 * Implements DuplicateHandle and the file-pointer calls over the layer's handle table.
 * DuplicateHandle works only within the current process, and handles three kinds of source. A
 * process object goes through DuplicateProcessObject. A file object gets a new descriptor on the
 * same open file description. Any other object is shared under a second handle. SetFilePointer
 * packs its two 32-bit halves into one distance and passes it to SetFilePointerEx, which maps the
 * move method onto lseek.
 */
#include "winapi/filehandles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "processobject.h"
#include "winapi/faults.h"
#include "winapi/filecalls.h"
#include "winapi/files.h"

namespace WinApi {

namespace {

// Only INVALID_HANDLE_VALUE counts as the current process, so DuplicateHandle refuses any other
// process handle with ERROR_ACCESS_DENIED.
bool IsCurrentProcess(HANDLE process) {
    return process == INVALID_HANDLE_VALUE;
}

// A second handle to an open file: its own descriptor on the same open file
// description (so the offset is shared), keeping the source object alive so that a
// delete-on-close file goes only with the last handle.
class DuplicateFileObject : public FileObject {
public:
    DuplicateFileObject(int fd, std::shared_ptr<FileObject> source)
        : FileObject(fd, source->hostPath, false), source_(std::move(source)) {}

private:
    std::shared_ptr<FileObject> source_;
};

// Returns null and sets ERROR_INVALID_HANDLE both when the handle names no FileObject and when its
// descriptor is already closed (fd below 0).
std::shared_ptr<FileObject> FileOf(HANDLE handle) {
    auto file = LookupHandleAs<FileObject>(handle);
    if (file == nullptr || file->fd < 0) SetLastError(ERROR_INVALID_HANDLE);
    return file != nullptr && file->fd >= 0 ? file : nullptr;
}

}  // namespace

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     HANDLE* lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions) {
    if (lpTargetHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpTargetHandle = nullptr;
    if (!IsCurrentProcess(hSourceProcessHandle) || !IsCurrentProcess(hTargetProcessHandle)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (Faults::Fail("DuplicateHandle")) return FALSE;
    // An empty optional means the source is no process object, so the code goes on below. A filled
    // optional holding null means failure, returned as FALSE without setting an error here.
    if (auto process = DuplicateProcessObject(hSourceHandle, dwDesiredAccess, dwOptions)) {
        if (*process == nullptr) return FALSE;
        *lpTargetHandle = RegisterHandle(std::move(*process));
        // The source is dropped only after the target is registered, so the object is held by a
        // handle throughout.
        if (dwOptions & DUPLICATE_CLOSE_SOURCE) UnregisterHandle(hSourceHandle);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    auto object = LookupHandle(hSourceHandle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Objects that are not files are shared: both handles name the same object, and bInheritHandle
    // is not applied to them.
    std::shared_ptr<HandleObject> copy = object;
    // The new descriptor is at 3 or above, so it never takes a standard stream, and it is closed
    // on exec. A closed source descriptor fails with ERROR_INVALID_HANDLE.
    if (auto file = std::dynamic_pointer_cast<FileObject>(object)) {
        // Access rights of a file duplicate are those of the source descriptor.
        const int fd = file->fd >= 0 ? ::fcntl(file->fd, F_DUPFD_CLOEXEC, 3) : -1;
        if (fd < 0) {
            SetLastError(file->fd < 0 ? ERROR_INVALID_HANDLE : ErrorFromErrno(errno));
            return FALSE;
        }
        auto duplicate = std::make_shared<DuplicateFileObject>(fd, file);
        duplicate->inheritable = bInheritHandle != FALSE;
        copy = std::move(duplicate);
    }
    *lpTargetHandle = RegisterHandle(std::move(copy));
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) UnregisterHandle(hSourceHandle);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                      DWORD dwMoveMethod) {
    auto file = FileOf(hFile);
    if (file == nullptr) return FALSE;
    int whence;
    switch (dwMoveMethod) {
        case FILE_BEGIN:
            whence = SEEK_SET;
            break;
        case FILE_CURRENT:
            whence = SEEK_CUR;
            break;
        case FILE_END:
            whence = SEEK_END;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    const off_t at =
        Answered(::lseek(file->fd, static_cast<off_t>(liDistanceToMove.QuadPart), whence));
    if (at < 0) {
        // lseek gives EINVAL when the result would be negative, for example FILE_BEGIN with -1.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrorFromErrno(errno));
        return FALSE;
    }
    if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = at;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    LARGE_INTEGER distance;
    if (lpDistanceToMoveHigh != nullptr) {
        // The low part is cast to DWORD so that a negative low word does not sign-extend into the
        // high half. For example, high 1 and low 0x10 give 0x100000010.
        distance.QuadPart = static_cast<LONGLONG>(
            (static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<DWORD>(lDistanceToMove));
    } else {
        // With no high part the LONG sign-extends, so -16 with FILE_CURRENT moves back 16 bytes.
        distance.QuadPart = lDistanceToMove;
    }
    LARGE_INTEGER position;
    if (!SetFilePointerEx(hFile, distance, &position, dwMoveMethod))
        return INVALID_SET_FILE_POINTER;
    // Without a high pointer, a position past 32 bits fails after the move has already been made.
    // For example, 0x100000010 returns INVALID_SET_FILE_POINTER.
    if (lpDistanceToMoveHigh != nullptr) {
        *lpDistanceToMoveHigh = static_cast<LONG>(position.QuadPart >> 32);
    } else if (position.QuadPart > 0xFFFFFFFFLL) {
        // The position does not fit the 32-bit result.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    return static_cast<DWORD>(position.QuadPart & 0xFFFFFFFF);
}

}  // namespace WinApi
