#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Framework::HostStorage {

// One extent of a volume on a physical disk.
struct DiskExtentInfo {
    std::string diskNumber;  // decimal text of the disk's number
    std::int64_t startingOffset = 0;
    std::int64_t extentLength = 0;
};

// One entry of a disk's partition table.
struct PartitionInfo {
    std::string partitionStyle;  // "MBR", "GPT" or "RAW"
    std::string partitionType;
    std::string name;
    std::uint32_t partitionNumber = 0;
    std::int64_t startingOffset = 0;
    std::int64_t length = 0;
};

// One physical disk. Texts are UTF-8; an empty text means not supplied.
struct DiskInfo {
    std::string deviceId;
    std::string description;
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::int64_t size = 0;  // bytes
    std::uint32_t partitionCount = 0;
    std::string interfaceType;
    std::string diskDeviceId;
    std::string index;  // decimal text, compared with DiskExtentInfo::diskNumber
    std::string pnpDeviceId;
    std::list<PartitionInfo> partitions;
};

// One volume.
struct VolumeInfo {
    std::string volume;  // \\?\Volume{...}\ path
    std::string drive;   // such as C:\, or empty
    bool osVolume = false;
    std::string dosDevice;
    std::string label;
    std::string fileSystem;
    std::list<std::string> mountPaths;
    std::list<DiskExtentInfo> diskExtents;
    std::int64_t size = -1;      // bytes, -1 when not known
    std::int64_t freeSize = -1;  // bytes, -1 when not known
};

// The host's physical disks and its volumes.
class IStorageOpsInterface {
public:
    virtual ~IStorageOpsInterface() = default;
    virtual std::list<DiskInfo> GetDisks() = 0;
    virtual std::list<VolumeInfo> GetVolumes() = 0;
};

}  // namespace Framework::HostStorage
