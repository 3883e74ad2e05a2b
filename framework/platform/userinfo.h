#pragma once

#include <string>

namespace Framework::Platfrom {

// The account behind a SID.
struct UserInfo {
    std::string userName;
    std::string domain;
    std::string sid;

    bool operator==(const UserInfo&) const = default;
};

}  // namespace Framework::Platfrom
