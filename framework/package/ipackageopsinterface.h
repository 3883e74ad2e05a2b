#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "framework/platform/userinfo.h"

namespace Framework::HostPackage {

// Architecture codes of PackageInfo.
constexpr std::int32_t kArchitectureX86 = 0;
constexpr std::int32_t kArchitectureX64 = 1;
constexpr std::int32_t kArchitectureUnknown = 2;

// One installed package. Texts are UTF-8; an empty text means absent or not usable.
struct PackageInfo {
    std::string name;
    std::string version;
    std::int32_t versionMajor = -1;
    std::int32_t versionMinor = -1;
    std::string installLocation;
    std::string installSource;
    std::string publisher;
    std::string helpLink;
    std::string aboutUrl;
    std::string updateUrl;
    std::string helpTelephone;
    std::string comments;
    std::string contact;
    std::string readme;
    std::string uninstallString;
    std::int64_t installTime = -1;  // Unix seconds
    std::int32_t language = -1;
    std::int64_t estimatedSize = 0;  // bytes
    std::int32_t architecture = kArchitectureUnknown;
    bool systemComponent = false;
    bool windowsInstaller = false;
    bool noRemove = false;
    bool noModify = false;
    bool noRepair = false;
    std::string releaseType;
    std::string parentKeyName;
    std::string parentDisplayName;
    Framework::Platfrom::UserInfo user;
};

// The software installed on the host, machine-wide and per user.
class IPackageOpsInterface {
public:
    virtual ~IPackageOpsInterface() = default;
    virtual std::list<PackageInfo> GetInstalledPackages() = 0;
};

}  // namespace Framework::HostPackage
