#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Framework::HostUserGroup {

// Privilege codes of LocalUserInfo.
constexpr std::int32_t kPrivilegeGuest = 0;
constexpr std::int32_t kPrivilegeUser = 1;
constexpr std::int32_t kPrivilegeAdmin = 2;
constexpr std::int32_t kPrivilegeOther = 3;
constexpr std::int32_t kPrivilegeUnset = 4;

// One user account. Texts are UTF-8; times are Unix seconds; -1 means not reported.
struct LocalUserInfo {
    std::string name;
    std::string fullName;
    std::string comment;
    std::string profilePath;
    std::string homeDirectory;
    std::string homeDirectoryDrive;
    std::string sid;
    std::string primaryGroupId;
    std::string logonServer;
    std::int64_t passwordAge = -1;
    std::int64_t passwordLastSet = -1;
    std::int32_t privilege = kPrivilegeUnset;
    bool accountDisabled = false;
    bool lockedOut = false;
    bool passwordNotRequired = false;
    bool passwordCantChange = false;
    bool passwordNeverExpires = false;
    bool passwordExpired = false;
    bool mustChangePassword = false;
    std::string logonScriptPath;
    std::int64_t lastLogon = -1;
    std::int64_t lastLogoff = -1;
    std::int64_t accountExpires = -1;
    std::int64_t badPasswordCount = -1;
    std::int64_t numberOfLogons = -1;
    std::int64_t countryCode = -1;
    std::int64_t codePage = -1;
    std::list<std::string> groups;
};

// One local group.
struct LocalGroupInfo {
    std::string name;
    std::string description;
};

// The host's own user accounts and local groups.
class IUserGroupOpsInterface {
public:
    virtual ~IUserGroupOpsInterface() = default;
    // 0 means no limit for either number.
    virtual std::list<LocalUserInfo> GetLocalUsers(std::uint32_t maxUsers,
                                                   std::int32_t maxGroupsPerUser) = 0;
    virtual std::list<LocalGroupInfo> GetLocalGroups(std::uint32_t maxGroups) = 0;
};

}  // namespace Framework::HostUserGroup
