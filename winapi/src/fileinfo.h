#pragma once

// Internal: what the file calls report about one host path.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "winapi/base.h"
#include "winapi/filecalls.h"
#include "winapi/types.h"

namespace WinApi {

struct HostFileInfo {
    DWORD attributes = 0;
    FILETIME creation{};
    FILETIME lastAccess{};
    FILETIME lastWrite{};
    std::uint64_t size = 0;
    // The errno of following a symbolic link that leads nowhere (dangling, a loop); 0 when
    // the path was followed to what it names.
    int unresolved = 0;
};

// Seconds and nanoseconds since 1970 -> FILETIME; times before 1601 become 0.
FILETIME ToFileTime(std::int64_t seconds, std::int64_t nanoseconds);

// Follows symbolic links, so a link is reported as what it names. A link that leads nowhere
// is reported as its own entry with size 0 (its link text is no content) and `unresolved`
// set. errno is set on failure.
bool StatHostPath(const std::string& hostPath, const std::string& name, HostFileInfo& info);

// The type (S_IFMT bits) of the file at path, of a descriptor with AT_EMPTY_PATH, as the kernel
// holds it: a file's type, device and inode never change, so a file system that has just
// been asked (a network or FUSE server) is not asked again only to tell what it is. errno set
// on failure.
inline bool HeldType(int dirFd, const char* path, int flags, mode_t& type) {
    struct statx held {};
    if (Answered(::statx(dirFd, path, flags | AT_STATX_DONT_SYNC, STATX_TYPE, &held)) != 0) {
        return false;
    }
    type = held.stx_mode & S_IFMT;
    return true;
}

}  // namespace WinApi
