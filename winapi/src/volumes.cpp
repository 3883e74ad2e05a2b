/*
 * Builds the volume list from /proc/self/mountinfo and answers the volume-enumeration and
 * path-to-volume calls from it. One process-wide MountTable, guarded by its mutex, keeps the
 * mountinfo descriptor open and parses the file again only when poll reports a change. ListVolumes
 * returns its volumes, while MountKeyOf and GetPathVolumeId match paths against its folded mount
 * points and refresh at most once per kMountLookMs. VolumesFromMountInfo groups mounts by device,
 * puts the root first, and derives each GUID path from an MD5 of the device identity and each
 * HarddiskVolume number from a process-wide map. FindVolume maps Windows names back to a listed
 * volume for the other calls.
 */
#include "winapi/volumes.h"

#include <Poco/MD5Engine.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "filelook.h"
#include "winapi/casefold.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& text) {
    // Any backslash followed by three digits is converted. E.g. "/mnt/my\040disk" becomes "/mnt/my
    // disk".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The GUID text is the 16 MD5 bytes of "major:minor|source|fsType", in groups of 4-2-2-2-6 bytes,
// so the same device, source and type always give the same path.
std::u16string MakeGuidPath(const VolumeInfo& v) {
    Poco::MD5Engine md5;
    md5.update(std::to_string(v.major) + ":" + std::to_string(v.minor) + "|" + v.source + "|" +
               v.fsType);
    const auto& d = md5.digest();
    char text[64];
    std::snprintf(
        text, sizeof text,
        "\\\\?\\Volume{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}\\",
        d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
        d[14], d[15]);
    return Utf8To16(text);
}

// False only when the kernel already holds that the path names no directory: a mount point
// is not looked at on its file system, which may not answer.
bool MayBeDirectory(const std::string& path) {
    struct stat st {};
    // Only the kernel's cached answer is consulted. An unknown state counts as a directory, so a
    // mount point whose file system might not answer is kept.
    switch (FileLook::InKernelCache(path, true, &st)) {
        case FileLook::Cached::Found:
            return S_ISDIR(st.st_mode);
        case FileLook::Cached::Missing:
            return false;
        case FileLook::Cached::Unknown:
            break;
    }
    return true;
}

bool IEquals(std::u16string_view a, std::u16string_view b) {
    return EqualNoCase(a, b);
}

bool IStartsWith(std::u16string_view text, std::u16string_view prefix) {
    return StartsWithNoCase(text, prefix);
}

// Windows form of a host directory, always ending in a backslash. An empty conversion becomes just
// "\", which GetVolumePathNamesForVolumeNameW skips.
std::u16string MountPathText(const std::string& hostDir) {
    std::u16string text = FromHostPath(hostDir);
    if (text.empty() || text.back() != u'\\') text.push_back(u'\\');
    return text;
}

// One FindFirstVolumeW search: the GUID paths captured when it began, and the index of the next
// one to return. Later mount changes do not alter the list.
class VolumeSearch : public HandleObject {
public:
    HandleKind Kind() const override { return HandleKind::VolumeSearch; }
    std::vector<std::u16string> names;
    std::size_t next = 0;
};

// Unlike CopyText, this treats a null buffer as an error; cch counts characters including the NUL.
bool CopyOut(const std::u16string& text, LPWSTR buffer, DWORD cch) {
    if (buffer == nullptr || text.size() + 1 > cch) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    return true;
}

}  // namespace

namespace {

// Volume numbers (the N of \Device\HarddiskVolumeN) by volume identity, handed out on first
// sight and never reused, so a mount appearing or going away does not renumber the others.
// The root filesystem is always 1.
struct VolumeNumbers {
    std::mutex mutex;
    std::map<std::string, unsigned> byIdentity;
    // 1 is reserved for the root filesystem, so other volumes start at 2.
    unsigned next = 2;
};

VolumeNumbers& Numbers() {
    static VolumeNumbers* numbers = new VolumeNumbers;  // outlives every thread
    return *numbers;
}

// A block device is identified by major:minor alone. With major 0, source and type are appended,
// since several such mounts share that major: 0:25 with source s and type t becomes "0:25|s|t".
std::string Identity(const VolumeInfo& v) {
    std::string id = std::to_string(v.major) + ":" + std::to_string(v.minor);
    return v.major == 0 ? id + "|" + v.source + "|" + v.fsType : id;
}

// A mount point as paths are matched against it: folded, longest first.
struct MountPoint {
    std::u16string folded;  // the mount point, UTF-16, folded, without a trailing '/'
    std::string key;        // mount id and device
    // Device numbers from the major:minor field; both are 0 when it does not parse.
    unsigned major = 0;
    unsigned minor = 0;
};

// The mount table as of the last read; a read of the file again only once the kernel
// reports a change (mountinfo polls with POLLPRI after every mount or unmount). The
// descriptor is opened on first use and kept.
struct MountTable {
    std::mutex mutex;
    // -1 until first opened, and again after a failed read has closed it.
    int fd = -1;
    // False until the first successful parse, which forces a read even when poll reports no
    // change.
    bool loaded = false;
    std::vector<VolumeInfo> volumes;
    std::vector<MountPoint> mounts;
    std::int64_t lookedAtMs = 0;  // when the table was last looked at (coarse ms, 0 never)
};

// How long a look at the table stands for MountKeyOf.
constexpr std::int64_t kMountLookMs = 5;

// Milliseconds on the coarse monotonic clock plus 1, so the result is never 0, the value
// lookedAtMs holds before any look.
std::int64_t CoarseMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1;
}

// Keeps every mount with a mount point and a type, including ones VolumesFromMountInfo drops; the
// type is the field after the "-" separator.
std::vector<MountPoint> MountPointsFromMountInfo(std::string_view mountInfo) {
    std::vector<MountPoint> mounts;
    std::istringstream lines{std::string(mountInfo)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, majmin, root, mountPoint, field, fsType;
        fields >> id >> parent >> majmin >> root >> mountPoint;
        while (fields >> field && field != "-") {
        }
        fields >> fsType;
        if (mountPoint.empty() || fsType.empty()) continue;
        MountPoint m;
        // Trailing slashes are stripped, so the root "/" becomes empty and is a prefix of every
        // absolute path.
        m.folded = FoldCase(Utf8To16(Unescape(mountPoint)));
        while (!m.folded.empty() && m.folded.back() == u'/') m.folded.pop_back();
        m.key = id + " " + majmin;
        if (std::sscanf(majmin.c_str(), "%u:%u", &m.major, &m.minor) != 2) m.major = m.minor = 0;
        mounts.push_back(std::move(m));
    }
    // Longest first; of one mount point mounted twice, the later mount (on top) first.
    std::reverse(mounts.begin(), mounts.end());
    // E.g. "/home/a" sorts before "/home", which sorts before the root's empty text; stable_sort
    // keeps the reversed order among equal lengths.
    std::stable_sort(mounts.begin(), mounts.end(), [](const MountPoint& a, const MountPoint& b) {
        return a.folded.size() > b.folded.size();
    });
    return mounts;
}

MountTable& Mounts() {
    static MountTable* table = new MountTable;  // outlives every thread
    return *table;
}

// Rereads from offset 0 each time, because the descriptor stays open. Gives up on any error other
// than EINTR, or once the text passes 64 MiB.
bool ReadAll(int fd, std::string& text) {
    text.clear();
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (64u << 20)) return false;
    }
}

}  // namespace

// Groups mountinfo lines into volumes: one per block device, plus the root mount even with major
// 0, each listing every mount point where the whole device is mounted. With checkDirectories
// false, no path is looked at, and the text alone decides.
std::vector<VolumeInfo> VolumesFromMountInfo(std::string_view mountInfo, bool checkDirectories) {
    std::vector<VolumeInfo> volumes;
    std::istringstream lines{std::string(mountInfo)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, majmin, root, mountPoint;
        fields >> id >> parent >> majmin >> root >> mountPoint;
        std::string field;
        while (fields >> field && field != "-") {
        }
        std::string fsType, source;
        fields >> fsType >> source;
        unsigned major = 0, minor = 0;
        // A line whose major:minor field does not parse is skipped.
        if (std::sscanf(majmin.c_str(), "%u:%u", &major, &minor) != 2) continue;
        mountPoint = Unescape(mountPoint);
        const bool isRoot = mountPoint == "/";
        if (major == 0 && !isRoot) continue;  // not a block device
        // A bind mount of a subdirectory shows part of a volume, not the volume.
        if (!isRoot && Unescape(root) != "/") continue;
        // A file bind-mount is no volume.
        if (checkDirectories && !MayBeDirectory(mountPoint)) continue;
        // Mounts of the same device are merged; with major 0 the source must match too.
        auto it = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeInfo& v) {
            return v.major == major && v.minor == minor && (major != 0 || v.source == source);
        });
        if (it == volumes.end()) {
            VolumeInfo v;
            v.major = major;
            v.minor = minor;
            v.source = Unescape(source);
            v.fsType = fsType;
            volumes.push_back(std::move(v));
            it = volumes.end() - 1;
        }
        // The root mount point goes to the front, so mountPoints.front() == "/" marks the root
        // volume below; a repeated mount point is added only once.
        if (isRoot) {
            it->mountPoints.insert(it->mountPoints.begin(), mountPoint);
        } else if (std::find(it->mountPoints.begin(), it->mountPoints.end(), mountPoint) ==
                   it->mountPoints.end()) {
            it->mountPoints.push_back(mountPoint);
        }
    }
    // The root filesystem is the first volume (C:).
    auto rootIt = std::find_if(volumes.begin(), volumes.end(), [](const VolumeInfo& v) {
        return !v.mountPoints.empty() && v.mountPoints.front() == "/";
    });
    // Moves the root volume to index 0 and keeps the order of the rest.
    if (rootIt != volumes.end()) std::rotate(volumes.begin(), rootIt, rootIt + 1);
    auto& numbers = Numbers();
    std::lock_guard lock(numbers.mutex);
    // Numbers are assigned under the lock, in list order, on the first sight of an identity. E.g.
    // the root is HarddiskVolume1 and the first other device seen is 2; it keeps 2 after it is
    // unmounted and mounted again.
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        auto& v = volumes[i];
        v.guidPath = MakeGuidPath(v);
        unsigned number = 1;
        if (v.mountPoints.empty() || v.mountPoints.front() != "/") {
            auto [slot, added] = numbers.byIdentity.emplace(Identity(v), numbers.next);
            if (added) ++numbers.next;
            number = slot->second;
        }
        v.deviceName = u"\\Device\\HarddiskVolume" + Utf8To16(std::to_string(number));
    }
    return volumes;
}

namespace {

// Reads the table again when the kernel has reported a change; false when it cannot be read.
bool RefreshLocked(MountTable& table) {
    // The descriptor is opened once and reused. mountinfo signals a mount change through POLLPRI
    // or POLLERR, checked with a zero timeout so the call never waits.
    if (table.fd < 0) table.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table.fd < 0) return false;
    pollfd p{table.fd, POLLPRI, 0};
    const bool changed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
    if (!table.loaded || changed) {
        std::string text;
        // On a read failure the descriptor is closed and the table emptied, so the next call
        // reopens and parses from scratch.
        if (!ReadAll(table.fd, text)) {
            ::close(table.fd);
            table.fd = -1;
            table.loaded = false;
            table.volumes.clear();
            table.mounts.clear();
            return false;
        }
        table.volumes = VolumesFromMountInfo(text, true);
        table.mounts = MountPointsFromMountInfo(text);
        table.loaded = true;
    }
    // Updated even when nothing was reread, which starts a new kMountLookMs window for MountKeyOf
    // and GetPathVolumeId.
    table.lookedAtMs = CoarseMs();
    return true;
}

}  // namespace

// Returns a copy made under the lock; empty when mountinfo cannot be opened or read.
std::vector<VolumeInfo> ListVolumes() {
    auto& table = Mounts();
    std::lock_guard lock(table.mutex);
    if (!RefreshLocked(table)) return {};
    return table.volumes;
}

// Returns the key of the mount holding a host path, so paths with equal keys lie on the same
// mount. It refreshes the table only when the last look is kMountLookMs or older, and a path under
// no mount is its own key.
std::string MountKeyOf(std::string_view hostPath) {
    const std::u16string path = Utf8To16(hostPath);
    auto& table = Mounts();
    std::lock_guard lock(table.mutex);
    const std::int64_t now = CoarseMs();
    if (now - table.lookedAtMs >= kMountLookMs) RefreshLocked(table);
    // The longest mount point that holds the path is its mount.
    for (const auto& m : table.mounts) {
        if (!StartsWithNoCase(path, m.folded)) continue;
        // The match must end at a separator: "/mnt/ab" does not lie under "/mnt/a".
        if (path.size() != m.folded.size() && path[m.folded.size()] != u'/') continue;
        return m.key;
    }
    return std::string(hostPath);
}

BOOL GetPathVolumeId(LPCWSTR lpPath, ULONGLONG* pVolumeId) {
    if (lpPath == nullptr || pVolumeId == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the text: C:\ is the root, the rest of the path its folders.
    std::u16string_view text(lpPath);
    if (text.starts_with(u"\\\\?\\")) text.remove_prefix(4);
    if (text.size() < 3 || (text[0] != u'C' && text[0] != u'c') || text[1] != u':' ||
        (text[2] != u'\\' && text[2] != u'/')) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // Dropping "C:" leaves the host path: "C:\home\x" becomes "/home/x", and the result is makedev
    // of the matched mount's device numbers.
    std::u16string host(text.substr(2));
    std::replace(host.begin(), host.end(), u'\\', u'/');
    auto& table = Mounts();
    std::lock_guard lock(table.mutex);
    if (CoarseMs() - table.lookedAtMs >= kMountLookMs) {
        RefreshLocked(table);
    }
    // The longest mount point that holds the path is its mount.
    for (const auto& m : table.mounts) {
        if (!StartsWithNoCase(host, m.folded)) continue;
        if (host.size() != m.folded.size() && host[m.folded.size()] != u'/') continue;
        *pVolumeId = ::makedev(m.major, m.minor);
        return TRUE;
    }
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
}

bool FindVolume(std::u16string_view name, VolumeInfo& volume) {
    std::u16string key(name);
    if (IStartsWith(key, u"\\\\?\\") || IStartsWith(key, u"\\\\.\\") ||
        IStartsWith(key, u"\\??\\")) {
        key.erase(0, 4);
    }
    if (IStartsWith(key, u"\\Device\\")) key.erase(0, 8);
    if (!key.empty() && key.back() == u'\\') key.pop_back();
    for (auto& v : ListVolumes()) {
        // Removing 4 characters in front (\\?\) and 1 at the end (the backslash) leaves
        // "Volume{...}"; deviceName.substr(8) leaves "HarddiskVolumeN".
        std::u16string guidName = v.guidPath.substr(4, v.guidPath.size() - 5);
        const bool isDriveC =
            IEquals(key, u"C:") && !v.mountPoints.empty() && v.mountPoints.front() == "/";
        if (IEquals(key, guidName) || IEquals(key, v.deviceName.substr(8)) || isDriveC) {
            volume = std::move(v);
            return true;
        }
    }
    return false;
}

HANDLE FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength) {
    if (Faults::Fail("FindFirstVolumeW")) return INVALID_HANDLE_VALUE;
    auto search = std::make_shared<VolumeSearch>();
    for (const auto& v : ListVolumes()) search->names.push_back(v.guidPath);
    if (search->names.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    // If the first name does not fit, no handle is registered.
    if (!CopyOut(search->names[0], lpszVolumeName, cchBufferLength)) return INVALID_HANDLE_VALUE;
    search->next = 1;
    return RegisterHandle(search);
}

BOOL FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength) {
    auto search = LookupHandleAs<VolumeSearch>(hFindVolume);
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail("FindNextVolumeW")) return FALSE;
    if (search->next >= search->names.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // next advances only after a successful copy, so a call with too small a buffer can be retried
    // for the same name.
    if (!CopyOut(search->names[search->next], lpszVolumeName, cchBufferLength)) return FALSE;
    ++search->next;
    return TRUE;
}

BOOL FindVolumeClose(HANDLE hFindVolume) {
    return UnregisterHandleOfKind(hFindVolume, HandleKind::VolumeSearch) ? TRUE : FALSE;
}

// Writes each mount point's Windows path followed by a NUL, then one more NUL. Once the volume is
// found, the needed length is reported through lpcchReturnLength, even when the buffer is too
// small.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR lpszVolumeName, LPWSTR lpszVolumePathNames,
                                      DWORD cchBufferLength, DWORD* lpcchReturnLength) {
    if (lpszVolumeName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string_view name(lpszVolumeName);
    if (Faults::Fail("GetVolumePathNamesForVolumeNameW", Utf16To8(name))) return FALSE;
    // Only the \\?\Volume{GUID}\ form is accepted, trailing backslash included.
    if (!IStartsWith(name, u"\\\\?\\Volume{") || name.back() != u'\\') {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    VolumeInfo volume;
    if (!FindVolume(name, volume)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::u16string multi;
    for (const auto& mp : volume.mountPoints) {
        const std::u16string text = MountPathText(mp);
        if (text == u"\\") continue;  // a host path without a Windows form
        multi += text;
        multi.push_back(u'\0');
    }
    multi.push_back(u'\0');
    if (lpcchReturnLength != nullptr) *lpcchReturnLength = static_cast<DWORD>(multi.size());
    if (lpszVolumePathNames == nullptr || multi.size() > cchBufferLength) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::copy(multi.begin(), multi.end(), lpszVolumePathNames);
    return TRUE;
}

// Answers only a single name without backslashes, such as "C:" or "Volume{...}". The target is the
// volume's \Device\HarddiskVolumeN followed by two NULs, and the return is that length in
// characters.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax) {
    if (lpDeviceName == nullptr) {
        // Listing every DOS device is not offered.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view name(lpDeviceName);
    if (Faults::Fail("QueryDosDeviceW", Utf16To8(name))) return 0;
    VolumeInfo volume;
    if (name.find(u'\\') != std::u16string_view::npos || !FindVolume(name, volume)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::u16string multi = volume.deviceName;
    multi.push_back(u'\0');
    multi.push_back(u'\0');
    if (lpTargetPath == nullptr || multi.size() > ucchMax) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(multi.begin(), multi.end(), lpTargetPath);
    return static_cast<DWORD>(multi.size());
}

}  // namespace WinApi
