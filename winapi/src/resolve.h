#pragma once

// Private to the layer: path resolution that also hands back what it learned of the file.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "winapi/base.h"

namespace WinApi {

struct ResolvedInfo {
    // True when the resolution found the host path to be no symbolic link: info then holds
    // what a stat would say.
    bool known = false;
    struct stat info {};
    // True when the path came from the cache of resolved paths without being looked at:
    // info.st_mode is the type seen then (a regular file), and the caller must open with
    // O_NOFOLLOW, check what it opened, and resolve again untrusted when that fails.
    bool trusted = false;
    // True when the resolution found a file at the host path (a symbolic link included),
    // whether or not it says what a stat would.
    bool exists = false;
};

// As ResolveHostPath, also saying what it learned of the file. trustCache lets a recent
// resolution of a regular file stand without a look at the disk. Without factsWanted, a
// file found may be told by `exists` alone.
bool ResolveHostPathInfo(std::u16string_view path, std::string& hostPath, DWORD& error,
                         ResolvedInfo& result, bool trustCache = false, bool factsWanted = true);

}  // namespace WinApi
