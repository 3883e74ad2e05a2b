#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <list>
#include <string>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/dumps/dumprecords/dumprecords.h"
#include "framework/device/ideviceopsinterfaces.h"
#include "framework/storage/istorageopsinterface.h"

namespace Qel::Dumps {

// Summary categories of the DEVICES record, in their order.
inline const std::string kParamClasses = "classes";
inline const std::string kParamServices = "services";
inline const std::string kParamManufactures = "manifactures";
inline const std::string kParamDriverProviders = "driverProviders";

// "Signed", "Unsigned", else "Unknown".
std::string DeviceSignStatusToString(std::int32_t code);

// The DEVICES record: adds "info" and "type" to output. Devices without a name get no
// entry; filesInfo is keyed by the driver image paths.
void DevicesToJson(const std::list<Framework::HostDevices::DeviceInfo>& devices,
                   const DumpParamSets& newParams, bool fpComputeSkipped,
                   const QelApp::FileReqs::FileInfoRecordMap& filesInfo, bool firstRecord,
                   Poco::JSON::Object& output);

// The STORAGE_DISKS record; each disk lists the volumes with an extent on it.
void StorageDisksToJson(const std::list<Framework::HostStorage::DiskInfo>& disks,
                        const std::list<Framework::HostStorage::VolumeInfo>& volumes,
                        Poco::JSON::Object& output);

// The STORAGE_VOLUMES record; each extent names its disk and partition, and an extent
// whose disk or partition is not found is left out.
void StorageVolumesToJson(const std::list<Framework::HostStorage::VolumeInfo>& volumes,
                          const std::list<Framework::HostStorage::DiskInfo>& disks,
                          Poco::JSON::Object& output);

}  // namespace Qel::Dumps
