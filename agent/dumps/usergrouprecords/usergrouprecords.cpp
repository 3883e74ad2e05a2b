/*
 * Converts local user and group lists into the LOCAL_USERS and LOCAL_GROUPS dump records.
 * UserToJson writes one object per user and keeps only fields that hold a value: empty texts,
 * false flags and sentinel numbers are left out, each number with its own threshold. A user's
 * group names nest under "membershipInfo". LocalUsersToJson also tags its record with "version"
 * "2", which the groups record does not carry.
 */
#include "agent/dumps/usergrouprecords/usergrouprecords.h"

#include <Poco/JSON/Array.h>

#include "agent/dumps/dumprecords/dumprecords.h"
#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/recordfields/recordfields.h"

namespace Qel::Dumps {

namespace {

using Framework::HostUserGroup::LocalUserInfo;
using Poco::JSON::Array;
using Poco::JSON::Object;

// JSON key names differ from the source field names, e.g. comment becomes "description" and sid
// becomes "id".
Object::Ptr UserToJson(const LocalUserInfo& user) {
    Object::Ptr object = new Object;
    object->set("name", user.name);
    SetTextIfNotEmpty(*object, "fullName", user.fullName);
    SetTextIfNotEmpty(*object, "description", user.comment);
    SetTextIfNotEmpty(*object, "profilePath", user.profilePath);
    SetTextIfNotEmpty(*object, "homeDir", user.homeDirectory);
    SetTextIfNotEmpty(*object, "homeDirDrive", user.homeDirectoryDrive);
    SetTextIfNotEmpty(*object, "id", user.sid);
    SetTextIfNotEmpty(*object, "pgrid", user.primaryGroupId);
    SetTextIfNotEmpty(*object, "logonServer", user.logonServer);
    // Age, logon, logoff, expiry, country and code-page values must be strictly positive, so 0 is
    // omitted; the two counters below use >= 0, so a count of 0 is written and only negative
    // counts are dropped.
    if (user.passwordAge > 0) object->set("passwdAge", user.passwordAge);
    // -1 marks an unknown last-reset time.
    if (user.passwordLastSet != -1) object->set("passwdLastResetTime", user.passwordLastSet);
    // kPrivilegeUnset leaves the key out, so "Unknown" only appears for other codes outside the
    // three named ones.
    if (user.privilege != Framework::HostUserGroup::kPrivilegeUnset)
        object->set("privilege", UserPrivilegeToString(user.privilege));
    SetFlagIfTrue(*object, "disabled", user.accountDisabled);
    SetFlagIfTrue(*object, "locked", user.lockedOut);
    SetFlagIfTrue(*object, "passwordNotReq", user.passwordNotRequired);
    SetFlagIfTrue(*object, "userCannotChangePasswd", user.passwordCantChange);
    SetFlagIfTrue(*object, "passwdNeverExpires", user.passwordNeverExpires);
    SetFlagIfTrue(*object, "passwdExpired", user.passwordExpired);
    SetFlagIfTrue(*object, "changePasswdOnNextLogon", user.mustChangePassword);
    if (user.lastLogon > 0) object->set("lastLogon", user.lastLogon);
    if (user.lastLogoff > 0) object->set("lastLogoff", user.lastLogoff);
    if (user.accountExpires > 0) object->set("acntExpireTime", user.accountExpires);
    if (user.badPasswordCount >= 0) object->set("badPasswdAttemtps", user.badPasswordCount);
    if (user.numberOfLogons >= 0) object->set("noOfLogons", user.numberOfLogons);
    SetTextIfNotEmpty(*object, "logonScript", user.logonScriptPath);
    if (user.countryCode > 0) object->set("countryCode", user.countryCode);
    if (user.codePage > 0) object->set("codePage", user.codePage);
    // With no groups the whole "membershipInfo" object is omitted rather than written with an
    // empty list.
    if (!user.groups.empty()) {
        Array::Ptr groups = new Array;
        AddStringsToJsonArray(user.groups.begin(), user.groups.end(), *groups);
        Object::Ptr membership = new Object;
        membership->set("groups", ListToJson(groups));
        object->set("membershipInfo", membership);
    }
    return object;
}

}  // namespace

std::string UserPrivilegeToString(std::int32_t code) {
    switch (code) {
        case Framework::HostUserGroup::kPrivilegeGuest:
            return "Guest";
        case Framework::HostUserGroup::kPrivilegeUser:
            return "User";
        case Framework::HostUserGroup::kPrivilegeAdmin:
            return "Admin";
        default:
            return "Unknown";
    }
}

void LocalUsersToJson(const std::list<Framework::HostUserGroup::LocalUserInfo>& users,
                      Poco::JSON::Object& output) {
    Array::Ptr values = new Array;
    for (const auto& user : users) values->add(UserToJson(user));
    Object::Ptr info = new Object;
    info->set("users", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpLocalUsers));
    // The version is written as a string, not a number.
    output.set("version", std::string("2"));
    output.set("info", info);
}

void LocalGroupsToJson(const std::list<Framework::HostUserGroup::LocalGroupInfo>& groups,
                       Poco::JSON::Object& output) {
    Array::Ptr values = new Array;
    for (const auto& group : groups) {
        Object::Ptr object = new Object;
        object->set("name", group.name);
        // Unlike the user record, the group description is written even when empty.
        object->set("description", group.description);
        values->add(object);
    }
    Object::Ptr info = new Object;
    info->set("groups", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpLocalGroups));
    output.set("info", info);
}

}  // namespace Qel::Dumps
