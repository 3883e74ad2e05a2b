/*
 * Turns device and storage lists into JSON dump records: each public function fills output with a
 * "type" text and an "info" object that holds one array of entries. Empty texts and zero sizes are
 * left out rather than sent empty, and a sub-object with nothing set in it is dropped. Disks and
 * volumes are joined by disk number: a disk lists the volumes that have an extent on it, and a
 * volume lists an extent only when both the extent's disk and a partition starting at the extent's
 * offset are found.
 */
#include "agent/dumps/devicerecords/devicerecords.h"

#include <Poco/JSON/Array.h>

#include <set>

#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/recordfields/recordfields.h"

namespace Qel::Dumps {

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;

// The "device" object is always present and always carries the name, while "driver" and "service"
// appear only when at least one of their fields was set.
Object::Ptr DeviceEntry(const Framework::HostDevices::DeviceInfo& device) {
    Object::Ptr entry = new Object;
    Object::Ptr about = new Object;
    about->set("name", device.name);
    SetTextIfNotEmpty(*about, "description", device.description);
    SetTextIfNotEmpty(*about, "id", device.deviceId);
    SetTextIfNotEmpty(*about, "manufacturer", device.manufacturer);
    SetTextIfNotEmpty(*about, "class", device.deviceClass);
    entry->set("device", about);

    Object::Ptr driver = new Object;
    SetTextIfNotEmpty(*driver, "key", device.driverKey);
    SetTextIfNotEmpty(*driver, "version", device.driverVersion);
    // The sign status is written only alongside a driver image path, so an entry without an image
    // carries neither.
    if (!device.driverImagePath.empty()) {
        driver->set("image", device.driverImagePath);
        driver->set("signStatus", DeviceSignStatusToString(device.signStatus));
    }
    SetTextIfNotEmpty(*driver, "provider", device.driverProvider);
    SetTextIfNotEmpty(*driver, "inf", device.infName);
    if (driver->size() > 0) entry->set("driver", driver);

    Object::Ptr service = new Object;
    SetTextIfNotEmpty(*service, "name", device.service);
    SetTextIfNotEmpty(*service, "key", device.serviceKey);
    if (service->size() > 0) entry->set("service", service);
    return entry;
}

}  // namespace

// Any code other than the two known ones maps to "Unknown".
std::string DeviceSignStatusToString(std::int32_t code) {
    switch (code) {
        case Framework::HostDevices::kDeviceSigned:
            return "Signed";
        case Framework::HostDevices::kDeviceUnsigned:
            return "Unsigned";
        default:
            return "Unknown";
    }
}

// Devices with an empty name are skipped. newParams is written under "deviceParams" for the five
// listed parameter kinds, with firstRecord passed on, and the file information is added to the
// same info object.
void DevicesToJson(const std::list<Framework::HostDevices::DeviceInfo>& devices,
                   const DumpParamSets& newParams, bool fpComputeSkipped,
                   const QelApp::FileReqs::FileInfoRecordMap& filesInfo, bool firstRecord,
                   Poco::JSON::Object& output) {
    Array::Ptr values = new Array;
    for (const auto& device : devices) {
        if (!device.name.empty()) values->add(DeviceEntry(device));
    }
    Object::Ptr info = new Object;
    info->set("devices", ListToJson(values));
    info->set("deviceParams", DumpParamsToJson(newParams,
                                               {kParamNames, kParamClasses, kParamServices,
                                                kParamManufactures, kParamDriverProviders},
                                               firstRecord));
    QelApp::FileReqs::FilesInfoToJson(fpComputeSkipped, filesInfo, *info);
    output.set("type", DumpTypeToString(kDumpDevices));
    output.set("info", info);
}

void StorageDisksToJson(const std::list<Framework::HostStorage::DiskInfo>& disks,
                        const std::list<Framework::HostStorage::VolumeInfo>& volumes,
                        Poco::JSON::Object& output) {
    Array::Ptr values = new Array;
    for (const auto& disk : disks) {
        Object::Ptr object = new Object;
        object->set("diskID", disk.deviceId);
        SetTextIfNotEmpty(*object, "description", disk.description);
        SetTextIfNotEmpty(*object, "manufacturer", disk.manufacturer);
        SetTextIfNotEmpty(*object, "model", disk.model);
        SetTextIfNotEmpty(*object, "serial", disk.serialNumber);
        // A size of 0 is omitted, but partCount is always set, even when it is 0.
        if (disk.size > 0) object->set("size", disk.size);
        object->set("partCount", static_cast<std::int32_t>(disk.partitionCount));
        SetTextIfNotEmpty(*object, "interfaceType", disk.interfaceType);
        SetTextIfNotEmpty(*object, "deviceId", disk.diskDeviceId);
        SetTextIfNotEmpty(*object, "index", disk.index);
        SetTextIfNotEmpty(*object, "pnpId", disk.pnpDeviceId);
        // A std::set keeps each volume once and in sorted order. The inner break stops at the
        // first matching extent, so a volume with several extents on this disk is still added only
        // once.
        std::set<std::string> onDisk;
        for (const auto& volume : volumes) {
            for (const auto& extent : volume.diskExtents) {
                if (extent.diskNumber == disk.index) {
                    onDisk.insert(volume.volume);
                    break;
                }
            }
        }
        if (!onDisk.empty()) {
            Array::Ptr paths = new Array;
            StringSetToJsonArray(onDisk, *paths);
            object->set("volumes", ListToJson(paths));
        }
        values->add(object);
    }
    Object::Ptr info = new Object;
    info->set("disks", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpStorageDisks));
    output.set("info", info);
}

void StorageVolumesToJson(const std::list<Framework::HostStorage::VolumeInfo>& volumes,
                          const std::list<Framework::HostStorage::DiskInfo>& disks,
                          Poco::JSON::Object& output) {
    Array::Ptr values = new Array;
    for (const auto& volume : volumes) {
        Object::Ptr object = new Object;
        SetTextIfNotEmpty(*object, "volume", volume.volume);
        SetTextIfNotEmpty(*object, "drive", volume.drive);
        SetTextIfNotEmpty(*object, "label", volume.label);
        SetTextIfNotEmpty(*object, "fs", volume.fileSystem);
        SetTextIfNotEmpty(*object, "device", volume.dosDevice);
        // A freeSize of 0 is omitted just like size, so a full volume shows no freeSize at all.
        if (volume.size > 0) object->set("size", volume.size);
        if (volume.freeSize > 0) object->set("freeSize", volume.freeSize);
        SetFlagIfTrue(*object, "osVolume", volume.osVolume);

        Array::Ptr mountPaths = new Array;
        for (const auto& path : volume.mountPaths) {
            // Empty mount paths are skipped, and "mountPaths" is set only when at least one path
            // remains.
            if (path.empty()) continue;
            Object::Ptr mount = new Object;
            mount->set("path", path);
            mountPaths->add(mount);
        }
        if (mountPaths->size() > 0) object->set("mountPaths", ListToJson(mountPaths));

        Array::Ptr extents = new Array;
        for (const auto& extent : volume.diskExtents) {
            // Each extent is resolved by linear search: first the disk whose index equals the
            // extent's disk number, then the partition on that disk that starts at the extent's
            // offset. An extent that fails either lookup is left out entirely rather than reported
            // in part.
            const Framework::HostStorage::DiskInfo* disk = nullptr;
            for (const auto& candidate : disks) {
                if (candidate.index == extent.diskNumber) {
                    disk = &candidate;
                    break;
                }
            }
            if (disk == nullptr) continue;
            const Framework::HostStorage::PartitionInfo* partition = nullptr;
            for (const auto& candidate : disk->partitions) {
                if (candidate.startingOffset == extent.startingOffset) {
                    partition = &candidate;
                    break;
                }
            }
            if (partition == nullptr) continue;
            Object::Ptr extentObject = new Object;
            extentObject->set("index", extent.diskNumber);
            // A start of 0 is omitted, so an extent at the very beginning of its disk shows no
            // startPos.
            if (extent.startingOffset > 0) extentObject->set("startPos", extent.startingOffset);
            if (extent.extentLength > 0) extentObject->set("size", extent.extentLength);
            SetTextIfNotEmpty(*extentObject, "diskId", disk->deviceId);
            extentObject->set("partId", static_cast<std::int32_t>(partition->partitionNumber));
            extents->add(extentObject);
        }
        if (extents->size() > 0) object->set("diskExtents", ListToJson(extents));
        values->add(object);
    }
    Object::Ptr info = new Object;
    info->set("volumes", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpStorageVolumes));
    output.set("info", info);
}

}  // namespace Qel::Dumps
