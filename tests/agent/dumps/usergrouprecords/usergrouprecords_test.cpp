/*
 * Tests the LOCAL_USERS and LOCAL_GROUPS records: privilege names, envelopes, which user members
 * are written under which condition, and the group layout. The last test reads the host's accounts
 * through the user-group operations and checks the names, order and group memberships against
 * getent and id. Only the users record carries a version.
 */
#include "agent/dumps/usergrouprecords/usergrouprecords.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

#include "framework/windows/usergroupops/winusergroupops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::HostUserGroup::LocalGroupInfo;
using Framework::HostUserGroup::LocalUserInfo;

// Only 0 to 2 are named; 3 and negative codes give "Unknown".
TEST(UserPrivilegeNames, TheThreeKnownCodesAndUnknownBeyond) {
    EXPECT_EQ(UserPrivilegeToString(0), "Guest");
    EXPECT_EQ(UserPrivilegeToString(1), "User");
    EXPECT_EQ(UserPrivilegeToString(2), "Admin");
    EXPECT_EQ(UserPrivilegeToString(3), "Unknown");
    EXPECT_EQ(UserPrivilegeToString(-1), "Unknown");
}

// The users record carries "version":"2" even when empty, while the groups record has no version
// member.
TEST(UserGroupRecords, EmptyListsKeepTheirEnvelopeAndTheUsersVersion) {
    Poco::JSON::Object users;
    LocalUsersToJson({}, users);
    EXPECT_EQ(ToText(users),
              R"({"info":{"users":{"count":0,"values":[]}},"type":"LOCAL_USERS","version":"2"})");
    Poco::JSON::Object groups;
    LocalGroupsToJson({}, groups);
    EXPECT_EQ(ToText(groups),
              R"({"info":{"groups":{"count":0,"values":[]}},"type":"LOCAL_GROUPS"})");
}

// Each member has its own condition. A zero passwordLastSet is still written, but plain's zero
// passwordAge and zero countryCode are left out. An out-of-range privilege is written as
// "Unknown", and an unset one is omitted, as with nobody. Keys must match the record format
// exactly as spelled.
TEST(UserGroupRecords, UsersWriteEachMemberUnderItsOwnCondition) {
    LocalUserInfo full;
    full.name = "admin";
    full.fullName = "The Admin";
    full.comment = "Built-in";
    full.profilePath = "C:\\Users\\admin";
    full.homeDirectory = "C:\\home\\admin";
    full.homeDirectoryDrive = "H:";
    full.sid = "S-1-5-21-1-2-3-500";
    full.primaryGroupId = "513";
    full.logonServer = "\\\\*";
    full.passwordAge = 86400;
    // Only -1 leaves this member out, so 0 appears as passwdLastResetTime.
    full.passwordLastSet = 0;  // written: only -1 means unknown
    full.privilege = 2;
    full.accountDisabled = full.lockedOut = full.passwordNotRequired = full.passwordCantChange =
        full.passwordNeverExpires = full.passwordExpired = full.mustChangePassword = true;
    full.logonScriptPath = "logon.cmd";
    full.lastLogon = 1700000000;
    full.lastLogoff = 1700000100;
    full.accountExpires = 4294967295;
    full.badPasswordCount = 0;
    full.numberOfLogons = 12;
    full.countryCode = 1;
    full.codePage = 1252;
    full.groups = {"Users", "Administrators"};
    LocalUserInfo plain;  // enabled, expiring password, in no group
    plain.name = "guest";
    plain.passwordAge = 0;
    plain.privilege = 3;
    plain.countryCode = 0;
    LocalUserInfo unset;
    unset.name = "nobody";

    Poco::JSON::Object record;
    LocalUsersToJson({full, plain, unset}, record);
    EXPECT_EQ(ToText(*record.getObject("info")),
              R"({"users":{"count":3,"values":[{"acntExpireTime":4294967295,)"
              R"("badPasswdAttemtps":0,"changePasswdOnNextLogon":true,"codePage":1252,)"
              R"("countryCode":1,"description":"Built-in","disabled":true,"fullName":"The Admin",)"
              R"("homeDir":"C:\\home\\admin","homeDirDrive":"H:","id":"S-1-5-21-1-2-3-500",)"
              R"("lastLogoff":1700000100,"lastLogon":1700000000,"locked":true,)"
              R"("logonScript":"logon.cmd","logonServer":"\\\\*",)"
              R"("membershipInfo":{"groups":{"count":2,"values":["Users","Administrators"]}},)"
              R"("name":"admin","noOfLogons":12,"passwdAge":86400,"passwdExpired":true,)"
              R"("passwdLastResetTime":0,"passwdNeverExpires":true,"passwordNotReq":true,)"
              R"("pgrid":"513","privilege":"Admin","profilePath":"C:\\Users\\admin",)"
              R"("userCannotChangePasswd":true},)"
              R"({"name":"guest","privilege":"Unknown"},{"name":"nobody"}]}})");
}

// The description member is written even when it is empty.
TEST(UserGroupRecords, GroupsAlwaysCarryADescription) {
    Poco::JSON::Object record;
    LocalGroupsToJson({LocalGroupInfo{"Users", ""}, LocalGroupInfo{"Admins", "All \"powers\""}},
                      record);
    EXPECT_EQ(ToText(*record.getObject("info")),
              R"({"groups":{"count":2,"values":[{"description":"","name":"Users"},)"
              R"({"description":"All \"powers\"","name":"Admins"}]}})");
}

// Splits text on any whitespace, dropping empty words.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// The accounts database as getent reads it: the names in file order.
std::vector<std::string> GetentNames(const std::string& database) {
    // cut keeps each entry's first colon-separated field, which is the account or group name.
    return Words(TestUtil::Run("getent " + database + " | cut -d: -f1"));
}

// Calls GetLocalUsers(500, 100) and GetLocalGroups(100). The expected lists below are cut to 500
// users and 100 groups to match.
TEST(UserGroupRecords, TheHostsAccountsMatchGetent) {
    TestUtil::TempDir state(true);
    const auto ops = Framework::HostUserGroupWin::MakeUserGroupOps();
    Poco::JSON::Object users;
    LocalUsersToJson(ops->GetLocalUsers(500, 100), users);
    Poco::JSON::Object groups;
    LocalGroupsToJson(ops->GetLocalGroups(100), groups);
    ASSERT_TRUE(DumpTest::ParsesWithPython(ToText(users)));
    ASSERT_TRUE(DumpTest::ParsesWithPython(ToText(groups)));

    std::vector<std::string> expectedUsers;
    for (const auto& name : GetentNames("passwd"))
        if (name.back() != '$' && expectedUsers.size() < 500) expectedUsers.push_back(name);
    const auto userValues = users.getObject("info")->getObject("users")->getArray("values");
    std::vector<std::string> userNames;
    for (std::size_t i = 0; i < userValues->size(); ++i) {
        const auto user = userValues->getObject(static_cast<unsigned>(i));
        const auto name = user->getValue<std::string>("name");
        userNames.push_back(name);
        EXPECT_TRUE(user->has("id")) << name;
        // Its primary group and every group listing it, as id reports them.
        const auto idGroups = Words(TestUtil::Run("id -Gn " + name + " 2>/dev/null"));
        std::set<std::string> listed;
        if (user->has("membershipInfo")) {
            const auto names =
                user->getObject("membershipInfo")->getObject("groups")->getArray("values");
            for (std::size_t g = 0; g < names->size(); ++g)
                listed.insert(names->getElement<std::string>(static_cast<unsigned>(g)));
        }
        // Compared as sets, so order and duplicates in either list do not matter.
        EXPECT_EQ(listed, std::set<std::string>(idGroups.begin(), idGroups.end())) << name;
    }
    EXPECT_EQ(userNames, expectedUsers);
    // Expects the first listed user to be root with Admin privilege.
    EXPECT_EQ(userValues->getObject(0)->getValue<std::string>("privilege"), "Admin");  // root

    auto expectedGroups = GetentNames("group");
    // Groups are cut to the same 100 the operations were asked for.
    if (expectedGroups.size() > 100) expectedGroups.resize(100);
    const auto groupValues = groups.getObject("info")->getObject("groups")->getArray("values");
    std::vector<std::string> groupNames;
    for (std::size_t i = 0; i < groupValues->size(); ++i)
        groupNames.push_back(
            groupValues->getObject(static_cast<unsigned>(i))->getValue<std::string>("name"));
    EXPECT_EQ(groupNames, expectedGroups);
}

}  // namespace
