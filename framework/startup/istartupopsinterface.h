#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "framework/platform/userinfo.h"

namespace Framework::HostStartup {

// Where a startup item was found.
using StartupLocationType = std::int32_t;
constexpr StartupLocationType kStartupRegistryRun = 0;
constexpr StartupLocationType kStartupRegistryRunOnce = 1;
constexpr StartupLocationType kStartupFolder = 2;

// One machine-wide startup item. Texts are UTF-8; an empty text means no such value.
struct StartupItemInfo {
    StartupLocationType locationType = kStartupRegistryRun;
    std::string location;
    std::string name;
    std::string target;
    std::string binaryPath;
    std::string description;
};

// One item of one user's hive or profile.
struct UserStartupItemInfo : StartupItemInfo {
    Framework::Platfrom::UserInfo user;
};

struct StartupItemsInfo {
    std::list<StartupItemInfo> items;
    std::list<UserStartupItemInfo> userItems;
};

// The programs started at boot or logon: Run and RunOnce values, Startup folder entries.
class IStartupOpsInterface {
public:
    virtual ~IStartupOpsInterface() = default;
    virtual StartupItemsInfo GetRegistryStartupItems(std::uint32_t maxItems) = 0;
    virtual StartupItemsInfo GetFolderStartupItems(std::uint32_t maxItems) = 0;
};

}  // namespace Framework::HostStartup
