// Volume information and free space: statvfs of the volume's (or the directory's) host path.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/utf.h"
#include "winapi/volumes.h"

namespace WinApi {

namespace {

namespace fs = std::filesystem;

// udev writes unsafe bytes of a label as \xNN.
std::string DecodeLabel(const std::string& name) {
    // Only a backslash, an x and two hex digits are decoded; any other backslash is kept. E.g.
    // "My\x20Disk" becomes "My Disk".
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

// Resolves the volume's /dev source and each /dev/disk/by-label link to canonical paths and
// compares them. A source outside /dev, an unresolvable device, a missing by-label directory or no
// match gives an empty label.
std::string LabelOf(const VolumeInfo& volume) {
    if (!volume.source.starts_with("/dev/")) return {};
    std::error_code ec;
    const fs::path device = fs::canonical(volume.source, ec);
    if (ec) return {};
    for (const auto& entry : fs::directory_iterator("/dev/disk/by-label", ec)) {
        std::error_code linkError;
        if (fs::canonical(entry.path(), linkError) == device && !linkError) {
            return DecodeLabel(entry.path().filename().string());
        }
    }
    return {};
}

// Drops trailing slashes but keeps a lone "/": "/mnt/x//" becomes "/mnt/x", and "/" stays.
std::string TrimSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The volume whose root the path names: a volume name, "C:\" or a mount folder.
bool VolumeOfRoot(std::u16string_view root, VolumeInfo& volume, DWORD& error) {
    // Volume names and "C:" go through FindVolume first; otherwise the resolved host directory
    // must be exactly one of a volume's mount points.
    if (FindVolume(root, volume)) return true;
    std::string host;
    if (!ResolveHostPath(root, host, error)) return false;
    host = TrimSlash(host);
    for (auto& v : ListVolumes()) {
        if (std::find(v.mountPoints.begin(), v.mountPoints.end(), host) != v.mountPoints.end()) {
            volume = std::move(v);
            return true;
        }
    }
    struct stat st {};
    // A path that exists but is no mount point gives ERROR_DIR_NOT_ROOT; one that cannot be
    // stat'ed gives ERROR_PATH_NOT_FOUND.
    error = ::stat(host.c_str(), &st) != 0 ? ERROR_PATH_NOT_FOUND : ERROR_DIR_NOT_ROOT;
    return false;
}

// A null buffer means the caller does not want this text, and is not an error. size counts UTF-16
// units including the NUL, so "ext4" needs 5.
bool CopyText(const std::string& text, LPWSTR buffer, DWORD size) {
    if (buffer == nullptr) return true;
    const std::u16string wide = Utf8To16(text);
    if (wide.size() + 1 > size) {
        SetLastError(ERROR_BAD_LENGTH);
        return false;
    }
    std::copy(wide.begin(), wide.end(), buffer);
    buffer[wide.size()] = u'\0';
    return true;
}

}  // namespace

BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           DWORD* lpVolumeSerialNumber, DWORD* lpMaximumComponentLength,
                           DWORD* lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                           DWORD nFileSystemNameSize) {
    // A null root means the C: drive.
    const std::u16string root = lpRootPathName == nullptr ? u"C:\\" : lpRootPathName;
    if (Faults::Fail("GetVolumeInformationW", Utf16To8(root))) return FALSE;
    // The root must end in a backslash, as "C:\" or a volume GUID path does.
    if (root.empty() || root.back() != u'\\') {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    VolumeInfo volume;
    DWORD error = ERROR_SUCCESS;
    if (!VolumeOfRoot(root, volume, error)) {
        SetLastError(error);
        return FALSE;
    }
    struct statvfs fs {};
    // Figures come from the volume's first mount point, which for the root volume is "/".
    if (volume.mountPoints.empty() || ::statvfs(volume.mountPoints.front().c_str(), &fs) != 0) {
        SetLastError(volume.mountPoints.empty() ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
        return FALSE;
    }
    if (!CopyText(LabelOf(volume), lpVolumeNameBuffer, nVolumeNameSize) ||
        !CopyText(volume.fsType, lpFileSystemNameBuffer, nFileSystemNameSize)) {
        return FALSE;
    }
    // The serial is f_fsid cut to 32 bits.
    if (lpVolumeSerialNumber != nullptr) *lpVolumeSerialNumber = static_cast<DWORD>(fs.f_fsid);
    if (lpMaximumComponentLength != nullptr) {
        *lpMaximumComponentLength = static_cast<DWORD>(fs.f_namemax);
    }
    // Case-sensitive search is always reported, and the read-only bit follows the mount's
    // ST_RDONLY flag.
    if (lpFileSystemFlags != nullptr) {
        *lpFileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                             FILE_UNICODE_ON_DISK |
                             ((fs.f_flag & ST_RDONLY) != 0 ? FILE_READ_ONLY_VOLUME : 0);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                         ULARGE_INTEGER* lpTotalNumberOfBytes,
                         ULARGE_INTEGER* lpTotalNumberOfFreeBytes) {
    // A null directory means the current directory.
    const std::u16string directory = lpDirectoryName == nullptr ? u"." : lpDirectoryName;
    if (Faults::Fail("GetDiskFreeSpaceExW", Utf16To8(directory))) return FALSE;
    std::string host;
    DWORD error = ERROR_SUCCESS;
    if (!ResolveHostPath(directory, host, error)) {
        SetLastError(error);
        return FALSE;
    }
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // Only a directory is accepted, even though statvfs would also take a file.
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    struct statvfs fs {};
    if (::statvfs(host.c_str(), &fs) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    // Counts are in fragment units, with the block size used when f_frsize is 0. E.g. f_bavail
    // 1000 at 4096 bytes is 4,096,000 bytes free to the caller; f_bfree gives the total free
    // bytes.
    const ULONGLONG unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    if (lpFreeBytesAvailableToCaller != nullptr) {
        lpFreeBytesAvailableToCaller->QuadPart = ULONGLONG{fs.f_bavail} * unit;
    }
    if (lpTotalNumberOfBytes != nullptr)
        lpTotalNumberOfBytes->QuadPart = ULONGLONG{fs.f_blocks} * unit;
    if (lpTotalNumberOfFreeBytes != nullptr) {
        lpTotalNumberOfFreeBytes->QuadPart = ULONGLONG{fs.f_bfree} * unit;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace WinApi
