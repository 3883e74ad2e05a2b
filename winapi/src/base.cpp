/*
 * Keeps a last-error code for each thread, maps POSIX errno values to Windows error codes, and
 * chooses the directory that holds the layer's state. Callers that fail usually translate errno
 * with ErrorFromErrno and store the result with SetLastError.
 */
#include "winapi/base.h"

#include <cerrno>
#include <cstdlib>

namespace WinApi {

namespace {
// Each thread has its own value, so one thread's failure never overwrites another thread's error;
// a new thread starts at ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

// Several errno values share one code, e.g. EACCES, EPERM and EROFS all give ERROR_ACCESS_DENIED;
// any value not listed, such as EIO, gives ERROR_INVALID_FUNCTION.
DWORD ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case ENOSPC: return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case ESRCH: return ERROR_INVALID_PARAMETER;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        default: return ERROR_INVALID_FUNCTION;
    }
}

std::string StateDirectory() {
    const char* dir = std::getenv("QEL_WINAPI_STATE");
    // An unset or empty variable falls back to the fixed default.
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    return "/var/lib/qel-agent/winapi";
}

}  // namespace WinApi
