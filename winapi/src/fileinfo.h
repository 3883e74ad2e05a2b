#pragma once

// Internal: what the file calls report about one host path.

#include <string>

#include "winapi/base.h"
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

}  // namespace WinApi
