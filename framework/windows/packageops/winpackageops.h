#pragma once

#include <list>
#include <memory>
#include <string>

#include "framework/package/ipackageopsinterface.h"
#include "winapi/registry.h"

namespace Framework::HostPackageWin {

// One Uninstall key to read: machine-wide in one view, or a user's hive.
struct UninstallKeyEntry {
    WinApi::HKEY root = nullptr;
    std::u16string keyPath;
    std::u16string sid;
    std::u16string userName;
    std::u16string domain;
    WinApi::DWORD viewFlags = 0;
    std::int32_t architecture = Framework::HostPackage::kArchitectureUnknown;
};

class WinPackageOps : public Framework::HostPackage::IPackageOpsInterface {
public:
    std::list<Framework::HostPackage::PackageInfo> GetInstalledPackages() override;
};

std::shared_ptr<Framework::HostPackage::IPackageOpsInterface> MakePackageOps();

// Splits at any of the separators, drops empty pieces, then trims each piece.
std::list<std::u16string> SplitAndTrim(const std::u16string& text,
                                       const std::u16string& separators);

// The Installer\Products key name of an Uninstall sub-key name such as a braced GUID.
std::u16string PackedProductCode(const std::u16string& subKeyName);

}  // namespace Framework::HostPackageWin
