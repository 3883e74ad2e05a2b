#pragma once

#include <list>
#include <memory>

#include "framework/storage/istorageopsinterface.h"

namespace Framework::HostStorageWin {

// Disks from WMI with each disk's partition table; volumes from the volume-management
// functions. Keeps no state.
class WinStorageOps : public Framework::HostStorage::IStorageOpsInterface {
public:
    std::list<Framework::HostStorage::DiskInfo> GetDisks() override;
    std::list<Framework::HostStorage::VolumeInfo> GetVolumes() override;
};

std::shared_ptr<Framework::HostStorage::IStorageOpsInterface> MakeStorageOps();

}  // namespace Framework::HostStorageWin
