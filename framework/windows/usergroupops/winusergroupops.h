#pragma once

#include <memory>

#include "framework/usergroup/iusergroupopsinterface.h"
#include "winapi/netapi.h"

namespace Framework::HostUserGroupWin {

// Frees a network-management buffer when it leaves scope, on every path.
class NetApiBufferGuard {
public:
    NetApiBufferGuard() = default;
    ~NetApiBufferGuard() { Reset(); }
    NetApiBufferGuard(const NetApiBufferGuard&) = delete;
    NetApiBufferGuard& operator=(const NetApiBufferGuard&) = delete;

    WinApi::LPBYTE Get() const { return buffer_; }
    // The slot for the call that fills it; a buffer held before is freed first.
    WinApi::LPBYTE* Put() {
        Reset();
        return &buffer_;
    }
    void Reset() {
        if (buffer_ != nullptr) WinApi::NetApiBufferFree(buffer_);
        buffer_ = nullptr;
    }

private:
    WinApi::LPBYTE buffer_ = nullptr;
};

class WinUserGroupOps : public Framework::HostUserGroup::IUserGroupOpsInterface {
public:
    std::list<Framework::HostUserGroup::LocalUserInfo> GetLocalUsers(
        std::uint32_t maxUsers, std::int32_t maxGroupsPerUser) override;
    std::list<Framework::HostUserGroup::LocalGroupInfo> GetLocalGroups(
        std::uint32_t maxGroups) override;

    // The user's local groups, at most maxGroups of them (all when 0).
    std::list<std::string> GetUserLocalGroups(std::int32_t maxGroups,
                                              const Framework::HostUserGroup::LocalUserInfo& user);

private:
    // The local groups of the account of that UTF-16 name.
    std::list<std::string> LocalGroupsOf(WinApi::LPCWSTR name, std::int32_t maxGroups);
};

std::shared_ptr<Framework::HostUserGroup::IUserGroupOpsInterface> MakeUserGroupOps();

}  // namespace Framework::HostUserGroupWin
