/*
 * Turns host file facts into what the Windows file calls report. Unix seconds become FILETIME
 * ticks, and statx results become attributes, three times and a size. StatHostPath looks at a path
 * through its links first, and falls back to the link itself when that fails.
 */
#include "fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "winapi/filecalls.h"

namespace WinApi {

// FILETIME counts 100 ns ticks since 1601. For example, 0 seconds gives 11644473600 × 10^7 =
// 116444736000000000 ticks, and nanoseconds below 100 are dropped.
FILETIME ToFileTime(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kEpochDelta = 11644473600;  // 1601-01-01 to 1970-01-01
    constexpr std::int64_t kTicksPerSecond = 10000000;
    // Past this a FILETIME would leave its signed 64-bit range: clamp to the largest.
    constexpr std::int64_t kLastSecond =
        std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - kEpochDelta - 1;
    std::uint64_t value = 0;
    if (seconds > kLastSecond) {
        value = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    } else if (seconds >= -kEpochDelta) {
        value = static_cast<std::uint64_t>((seconds + kEpochDelta) * kTicksPerSecond +
                                           nanoseconds / 100);
    }
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

bool StatHostPath(const std::string& hostPath, const std::string& name, HostFileInfo& info) {
    struct statx stx {};
    bool link = false;
    info.unresolved = 0;
    // When the followed lookup fails, its errno is kept and the path is looked at again without
    // following. Success on that second try means a link that leads nowhere.
    if (Answered(::statx(AT_FDCWD, hostPath.c_str(), AT_STATX_SYNC_AS_STAT,
                         STATX_BASIC_STATS | STATX_BTIME, &stx)) != 0) {
        const int followError = errno;
        if (Answered(::statx(AT_FDCWD, hostPath.c_str(),
                             AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                             STATX_BASIC_STATS | STATX_BTIME, &stx)) != 0) {
            return false;
        }
        link = true;
        info.unresolved = followError;
    }
    DWORD attributes = 0;
    if (S_ISDIR(stx.stx_mode)) attributes |= 0x10;                             // directory
    if (link) attributes |= 0x400;                                             // reparse point
    // The size check keeps "." from counting as hidden, so every other dot name is hidden except
    // "..".
    if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= 0x2;  // hidden
    if ((stx.stx_mode & 0222) == 0) attributes |= 0x1;                         // read-only
    if (attributes == 0) attributes = 0x80;                                    // normal
    info.attributes = attributes;
    // A time the file system does not keep is reported as 0, as Windows does.
    if ((stx.stx_mask & STATX_ATIME) != 0) {
        info.lastAccess = ToFileTime(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
    }
    if ((stx.stx_mask & STATX_MTIME) != 0) {
        info.lastWrite = ToFileTime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    }
    // Without a birth time, the earlier of the change and modification times.
    if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec != 0) {
        info.creation = ToFileTime(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    } else {
        // A birth time of 0 counts as unknown here. For example, ctime 100 and mtime 90 give 90,
        // and equal seconds pick mtime.
        const auto& earlier =
            (stx.stx_ctime.tv_sec < stx.stx_mtime.tv_sec) ? stx.stx_ctime : stx.stx_mtime;
        info.creation = ToFileTime(earlier.tv_sec, earlier.tv_nsec);
    }
    // Directories and dangling links report size 0.
    info.size = S_ISDIR(stx.stx_mode) || link ? 0 : stx.stx_size;
    return true;
}

}  // namespace WinApi
