#pragma once

// Volumes: every block-device filesystem of /proc/self/mountinfo, plus the root
// filesystem, which is drive C:. The others are mounted in folders below C:\.

#include <string>
#include <string_view>
#include <vector>

#include "winapi/base.h"

namespace WinApi {

struct VolumeInfo {
    std::u16string guidPath;    // \\?\Volume{GUID}\ (stable for the device)
    std::u16string deviceName;  // \Device\HarddiskVolumeN, N from 1 in volume order
    unsigned major = 0;
    unsigned minor = 0;
    std::string source;                    // mount source, e.g. /dev/vda1
    std::string fsType;                    // e.g. ext4
    std::vector<std::string> mountPoints;  // host directories, root volume's "/" first
};

// The host's volumes, root first, then in order of first appearance in mountinfo. A volume
// keeps its number N for the life of the process: numbers are handed out on first sight
// and never reused. Mounts of a subdirectory (bind mounts) are not mount paths of a volume.
// The mount table is read again only after the kernel reports a change.
std::vector<VolumeInfo> ListVolumes();

// The volumes a mountinfo text describes, numbered as ListVolumes numbers them (for tests
// of the numbering; checkDirectories drops mount points that are no directory here).
std::vector<VolumeInfo> VolumesFromMountInfo(std::string_view mountInfo, bool checkDirectories);

// The volume id (the device, as GetProcessImageFileId gives the volume of a program) of the
// mount that holds a path of the C:\ form, from the mount table alone: the path's text is
// matched against the mount points, and no file system is asked, so a path on one that
// stopped answering is told at once. ERROR_PATH_NOT_FOUND for a path of another form.
BOOL GetPathVolumeId(LPCWSTR lpPath, ULONGLONG* pVolumeId);

// The volume named by "Volume{GUID}" (any case, with or without \\?\ and the
// trailing backslash), by "HarddiskVolumeN" or by "C:"; false when none matches.
bool FindVolume(std::u16string_view name, VolumeInfo& volume);

HANDLE FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength);
BOOL FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength);
BOOL FindVolumeClose(HANDLE hFindVolume);

// Mount paths in C:\ form with a trailing backslash, each NUL-terminated, then an empty one.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR lpszVolumeName, LPWSTR lpszVolumePathNames,
                                      DWORD cchBufferLength, DWORD* lpcchReturnLength);

// "Volume{GUID}" or "C:" -> \Device\HarddiskVolumeN.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);

union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

// The root of a volume: "C:\", "\\?\Volume{GUID}\" or a folder where a volume is mounted,
// with its trailing backslash. The file system name is the host's ("ext4"); the label comes
// from /dev/disk/by-label. A buffer too small for a text fails with ERROR_BAD_LENGTH.
BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           DWORD* lpVolumeSerialNumber, DWORD* lpMaximumComponentLength,
                           DWORD* lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                           DWORD nFileSystemNameSize);

// statvfs of any directory: bytes free to the caller, total bytes, total free bytes.
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, ULARGE_INTEGER* lpFreeBytesAvailableToCaller,
                         ULARGE_INTEGER* lpTotalNumberOfBytes,
                         ULARGE_INTEGER* lpTotalNumberOfFreeBytes);

}  // namespace WinApi
