/*
 * Lists the machine's physical disks and its volumes. GetDisks starts COM and runs one WMI query
 * over Win32_DiskDrive. It turns each row into a DiskInfo and attaches that disk's partition
 * table. GetVolumes enumerates volume paths, then fills each VolumeInfo from several separate
 * system calls. Each call is guarded on its own, so one that fails leaves only its own fields at
 * their defaults and the volume is still listed.
 */
#include "framework/windows/storageops/winstorageops.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/ntpath/ntpath.h"
#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comstartup.h"
#include "framework/windows/wmi/wmiquery.h"
#include "winapi/volumes.h"

namespace Framework::HostStorageWin {

using namespace WinApi;
using Framework::HostStorage::DiskInfo;
using Framework::HostStorage::VolumeInfo;
using Framework::WinUtils::WideToUtf8;

namespace {

// A column that is missing or cannot be read gives an empty string instead of dropping the whole
// row. GetDisks relies on this to skip rows that have no device ID.
std::string ReadRowString(IWbemClassObject* row, const std::u16string& name) {
    std::u16string value;
    try {
        Framework::WinUtils::WmiGetString(row, name, value);
    } catch (const std::exception&) {
        return {};
    }
    return WideToUtf8(value);
}

// Any failure reads as 0, so a disk whose Partitions or Index cannot be read is still listed, with
// 0 in that field.
std::int32_t ReadRowInt(IWbemClassObject* row, const std::u16string& name) {
    std::int32_t value = 0;
    try {
        Framework::WinUtils::WmiGetInt(row, name, value);
    } catch (const std::exception&) {
        return 0;
    }
    return value;
}

// Base 10; no digits or a value out of range gives 0.
std::int64_t ParseSize(const std::string& text) {
    if (text.empty()) return 0;
    // strtoll sets errno only on overflow, so errno is cleared first; a leftover ERANGE from an
    // earlier call would otherwise turn a valid size into 0.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Text after the digits is ignored: "512abc" gives 512, while "abc" leaves end at the start
    // and gives 0. A value past the long long range also gives 0 rather than the clamped limit.
    if (end == text.c_str() || errno == ERANGE) return 0;
    return value;
}

// The text of a buffer filled by the system, up to its null or the buffer's end.
std::u16string BufferText(const std::vector<WCHAR>& buffer) {
    // Stops at the first null, so a 5-character label in the larger buffer yields those 5
    // characters; a buffer with no null yields all of it.
    std::size_t length = 0;
    while (length < buffer.size() && buffer[length] != u'\0') ++length;
    return std::u16string(buffer.data(), length);
}

}  // namespace

std::list<DiskInfo> WinStorageOps::GetDisks() {
    Framework::WinUtils::InitializeCom();

    std::unique_ptr<Framework::WinUtils::WmiQuery> query;
    // A query that succeeds but returns no rows is rethrown with the same message as a failed
    // query. An empty WMI result is therefore reported as an error, not as a machine with no
    // disks.
    try {
        query = std::make_unique<Framework::WinUtils::WmiQuery>(u"select * from Win32_DiskDrive",
                                                                u"ROOT\\CIMV2");
        if (query->Rows().empty()) throw std::runtime_error("Failed to fetch disks using wmi.");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to fetch disks using wmi. Reason: ") +
                                 e.what());
    }

    std::list<DiskInfo> disks;
    for (const auto& entry : query->Rows()) {
        IWbemClassObject* row = entry.Get();
        const std::string deviceId = ReadRowString(row, u"DeviceID");
        // Rows without a readable device ID are skipped, because that ID is what the partition
        // table is read from below.
        if (deviceId.empty()) continue;
        DiskInfo disk;
        disk.deviceId = deviceId;
        disk.description = ReadRowString(row, u"Description");
        disk.manufacturer = ReadRowString(row, u"Manufacturer");
        disk.model = ReadRowString(row, u"Model");
        disk.serialNumber = ReadRowString(row, u"SerialNumber");
        // Size arrives as text and is parsed, so a size that cannot be read or is not numeric
        // becomes 0.
        disk.size = ParseSize(ReadRowString(row, u"Size"));
        disk.interfaceType = ReadRowString(row, u"InterfaceType");
        disk.partitionCount = static_cast<std::uint32_t>(ReadRowInt(row, u"Partitions"));
        disk.pnpDeviceId = ReadRowString(row, u"PNPDeviceID");
        disk.diskDeviceId = ReadRowString(row, u"DeviceID");
        // Stored as the decimal text of the unsigned value, so an index that cannot be read
        // becomes "0".
        disk.index = std::to_string(static_cast<std::uint32_t>(ReadRowInt(row, u"Index")));
        // A disk whose partition table cannot be read is still listed, with no partitions filled
        // in.
        try {
            disk.partitions = Framework::HostFileWin::ReadDiskPartitions(
                Framework::WinUtils::Utf8ToWide(deviceId));
        } catch (const std::exception&) {
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::list<VolumeInfo> WinStorageOps::GetVolumes() {
    // Only the keys, the volume paths, are used below. The map keeps them sorted and unique, so
    // volumes come out in key order.
    std::map<std::u16string, std::u16string> volumes;
    Framework::HostFileWin::EnumerateVolumes(volumes);

    std::u16string systemDrive;
    // If the system drive cannot be read it stays empty, and then no volume is marked as the OS
    // volume.
    try {
        systemDrive = Framework::HostFileWin::GetSystemDrive();
    } catch (const std::exception&) {
    }

    std::list<VolumeInfo> result;
    for (const auto& [path, unused] : volumes) {
        VolumeInfo info;
        info.volume = WideToUtf8(path);
        try {
            info.dosDevice = WideToUtf8(Framework::HostFileWin::GetDosDeviceName(path));
        } catch (const std::exception&) {
        }
        // Mount paths, drive and OS flag are set together. If listing the paths or picking a drive
        // root fails, all three are reset, so a partial path list is never reported.
        try {
            std::list<std::u16string> mountPaths;
            Framework::HostFileWin::GetVolumeMountPaths(path, mountPaths);
            for (const auto& mountPath : mountPaths)
                info.mountPaths.push_back(WideToUtf8(mountPath));
            const std::u16string drive = Framework::HostFileWin::PickDriveRoot(mountPaths);
            info.drive = WideToUtf8(drive);
            // An empty system drive never counts as a match, even for a volume whose drive root is
            // also empty.
            info.osVolume = !systemDrive.empty() && systemDrive == drive;
        } catch (const std::exception&) {
            info.mountPaths.clear();
            info.drive.clear();
            info.osVolume = false;
        }
        try {
            info.diskExtents = Framework::HostFileWin::GetVolumeDiskExtents(path);
        } catch (const std::exception&) {
        }
        ULARGE_INTEGER available{}, total{}, free{};
        // On failure, size and free size keep their defaults.
        if (GetDiskFreeSpaceExW(path.c_str(), &available, &total, &free)) {
            info.size = static_cast<std::int64_t>(total.QuadPart);
            info.freeSize = static_cast<std::int64_t>(free.QuadPart);
        }
        // Both buffers start zero-filled, so BufferText still finds a null even if the call writes
        // nothing.
        std::vector<WCHAR> label(261, u'\0');
        std::vector<WCHAR> fileSystem(261, u'\0');
        DWORD serial = 0, maxComponent = 0, flags = 0;
        if (GetVolumeInformationW(path.c_str(), label.data(), static_cast<DWORD>(label.size()),
                                  &serial, &maxComponent, &flags, fileSystem.data(),
                                  static_cast<DWORD>(fileSystem.size()))) {
            info.label = WideToUtf8(BufferText(label));
            info.fileSystem = WideToUtf8(BufferText(fileSystem));
        } else if (GetLastError() == ERROR_UNRECOGNIZED_VOLUME) {
            info.fileSystem = "RAW";
        }
        result.push_back(std::move(info));
    }
    return result;
}

// Each call returns a new instance; WinStorageOps keeps no state between calls.
std::shared_ptr<Framework::HostStorage::IStorageOpsInterface> MakeStorageOps() {
    return std::make_shared<WinStorageOps>();
}

}  // namespace Framework::HostStorageWin
