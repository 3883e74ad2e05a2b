#pragma once

// Canonical paths (upper case, backslashes, device and root prefixes replaced by
// drive or UNC paths, long form when the file exists), and the volumes and disks
// of the host.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "framework/storage/istorageopsinterface.h"
#include "framework/windows/fileops/winfileops.h"

namespace Framework::HostFileWin {

using DiskExtentInfo = Framework::HostStorage::DiskExtentInfo;
using PartitionInfo = Framework::HostStorage::PartitionInfo;

// Never raises: a failing step keeps the text reached so far.
std::u16string NormalizeNtPath(const WinFileOps& ops, const std::u16string& path, bool commandLine);
std::u16string ConvertDevicePath(const WinFileOps& ops, const std::u16string& path,
                                 bool commandLine);
std::u16string ToLongPath(const std::u16string& path);

void EnumerateVolumes(std::map<std::u16string, std::u16string>& volumes);
void GetVolumeMountPaths(const std::u16string& volume, std::list<std::u16string>& paths);
std::u16string PickDriveRoot(const std::list<std::u16string>& paths);
std::u16string VolumeNameFromGuidPath(const std::u16string& volume);
std::u16string GetDosDeviceName(const std::u16string& volume);
std::list<DiskExtentInfo> GetVolumeDiskExtents(const std::u16string& volume);
std::list<PartitionInfo> ReadDiskPartitions(const std::u16string& diskPath);

}  // namespace Framework::HostFileWin
