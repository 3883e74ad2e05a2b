#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <list>
#include <string>

#include "framework/usergroup/iusergroupopsinterface.h"

namespace Qel::Dumps {

// "Guest", "User", "Admin", else "Unknown".
std::string UserPrivilegeToString(std::int32_t code);

// The LOCAL_USERS record: adds "info", "type" and "version" to output.
void LocalUsersToJson(const std::list<Framework::HostUserGroup::LocalUserInfo>& users,
                      Poco::JSON::Object& output);

// The LOCAL_GROUPS record: adds "info" and "type" to output.
void LocalGroupsToJson(const std::list<Framework::HostUserGroup::LocalGroupInfo>& groups,
                       Poco::JSON::Object& output);

}  // namespace Qel::Dumps
