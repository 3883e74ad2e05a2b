/*
 * Tests the Windows user and group layer against the Linux account database it is built on. One
 * test compares GetLocalUsers and GetLocalGroups with getent output from the host. The
 * SeededAccounts fixture instead writes passwd, group and shadow files under accounts/ in a temp
 * state directory, and the layer reads those. Entries splits getent-style lines into colon fields,
 * from which the tests derive the expected SIDs, group lists and flags. Faults injected by
 * function and account name show which failures throw and which only drop data, and TearDown
 * clears them.
 */
#include "framework/windows/usergroupops/winusergroupops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/security.h"

using Framework::HostUserGroup::LocalUserInfo;
using Framework::HostUserGroupWin::MakeUserGroupOps;
using Framework::HostUserGroupWin::WinUserGroupOps;

namespace {

// Runs a shell command and returns all of its standard output; if popen fails the result is empty.
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// Splits text into lines and each line into ':'-separated fields, as in passwd and group files.
std::vector<std::vector<std::string>> Entries(const std::string& text) {
    std::vector<std::vector<std::string>> entries;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        // getline drops a trailing empty field, so it is added back: "users:x:100:" gives four
        // fields, the last one empty.
        if (!line.empty() && line.back() == ':') fields.emplace_back();
        entries.push_back(fields);
    }
    return entries;
}

// A seeded account database in the layer's state directory.
class SeededAccounts : public ::testing::Test {
protected:
    // Seed writes into this directory, so it must exist before any test seeds it.
    void SetUp() override { std::filesystem::create_directories(state_ / "accounts"); }
    void TearDown() override { WinApi::Faults::Clear(); }
    void Seed(const std::string& passwd, const std::string& group, const std::string& shadow) {
        state_.Write("accounts/passwd", passwd);
        state_.Write("accounts/group", group);
        state_.Write("accounts/shadow", shadow);
    }
    TestUtil::TempDir state_{true};
};

TEST(LocalAccounts, UsersAndGroupsAgreeWithTheHostsAccountDatabase) {
    const auto passwd = Entries(Output("getent passwd"));
    const auto groupEntries = Entries(Output("getent group"));
    const auto users = MakeUserGroupOps()->GetLocalUsers(0, 0);

    std::vector<std::string> expectedNames;
    for (const auto& e : passwd) {
        // Entries with fewer than seven fields, an empty name, or a name ending in '$' are
        // expected to be left out; the rest keep getent order.
        if (e.size() >= 7 && !e[0].empty() && e[0].back() != '$') expectedNames.push_back(e[0]);
    }
    std::vector<std::string> names;
    for (const auto& user : users) names.push_back(user.name);
    ASSERT_EQ(names, expectedNames);

    // Walks the returned users in step with the filtered passwd entries, so both must be in the
    // same order.
    auto user = users.begin();
    for (const auto& e : passwd) {
        if (e.size() < 7 || e[0].empty() || e[0].back() == '$') continue;
        SCOPED_TRACE(e[0]);
        const auto uid = static_cast<std::uint32_t>(std::stoul(e[2]));
        const auto gid = static_cast<std::uint32_t>(std::stoul(e[3]));
        EXPECT_EQ(user->sid, WinApi::SidTextForUid(uid));
        const std::string groupSid = WinApi::SidTextForGid(gid);
        // The primary group id is the last dash-separated part of the primary group's SID.
        EXPECT_EQ(user->primaryGroupId, groupSid.substr(groupSid.rfind('-') + 1));
        // The full name is the GECOS field up to its first comma.
        EXPECT_EQ(user->fullName, e[4].substr(0, e[4].find(',')));
        std::vector<std::string> expectedGroups;
        for (const auto& g : groupEntries) {
            if (g.size() < 3) continue;
            std::set<std::string> members;
            std::istringstream list(g.size() > 3 ? g[3] : "");
            for (std::string m; std::getline(list, m, ',');) members.insert(m);
            // A group counts if it is the user's primary group by gid or lists the user as a
            // member; the list follows getent group order.
            if (g[2] == e[3] || members.count(e[0])) expectedGroups.push_back(g[0]);
        }
        EXPECT_EQ(std::vector<std::string>(user->groups.begin(), user->groups.end()),
                  expectedGroups);
        // Only uid 0 has its privilege pinned, to 2.
        EXPECT_EQ(user->privilege, uid == 0 ? 2 : user->privilege);
        ++user;
    }

    std::vector<std::string> groupNames;
    for (const auto& g : MakeUserGroupOps()->GetLocalGroups(0)) groupNames.push_back(g.name);
    std::vector<std::string> expectedGroupNames;
    for (const auto& g : groupEntries) {
        // Groups need three fields and a non-empty name; unlike users, names ending in '$' are not
        // filtered.
        if (g.size() >= 3 && !g[0].empty()) expectedGroupNames.push_back(g[0]);
    }
    EXPECT_EQ(groupNames, expectedGroupNames);
}

TEST_F(SeededAccounts, ManyUsersComeAcrossSeveralBatchesAndLimitsCut) {
    // "users" is gid 100, the primary group of every seeded user.
    std::string passwd, group = "users:x:100:\n";
    // One name longer than a whole batch: the preferred length grows for it.
    const std::string longName(700, 'l');
    for (int i = 0; i < 300; ++i) {
        const std::string name = i == 150 ? longName : "user" + std::to_string(i);
        passwd += name + ":x:" + std::to_string(2000 + i) + ":100::/home/" + name + ":/bin/sh\n";
    }
    passwd += "host$:x:5000:100::/:/bin/false\n";
    Seed(passwd, group, "");

    auto ops = MakeUserGroupOps();
    // A limit of 0 returns every user, and the 300 names span several enumeration batches.
    const auto all = ops->GetLocalUsers(0, 0);
    ASSERT_EQ(all.size(), 300u);
    std::set<std::string> unique;
    for (const auto& user : all) unique.insert(user.name);
    EXPECT_EQ(unique.size(), 300u);
    EXPECT_TRUE(unique.count(longName));
    EXPECT_FALSE(unique.count("host$"));

    // A limit of 2 returns the first two users in file order.
    const auto two = ops->GetLocalUsers(2, 0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two.front().name, "user0");
    EXPECT_EQ(two.back().name, "user1");
    EXPECT_EQ(ops->GetLocalUsers(500, 0).size(), 300u);
    // The Unix home directory is reported under C: with backslashes.
    EXPECT_EQ(two.front().homeDirectory, "C:\\home\\user0");
    EXPECT_EQ(two.front().groups, std::list<std::string>{"users"});
}

TEST_F(SeededAccounts, AUserInManyGroupsListsAtMostTheLimit) {
    std::string group;
    // Each of the 120 groups lists ann as a member, so only the second argument cuts her list.
    for (int i = 0; i < 120; ++i)
        group += "g" + std::to_string(i) + ":x:" + std::to_string(3000 + i) + ":ann\n";
    Seed("ann:x:2000:2000::/home/ann:/bin/sh\n", group, "");
    WinUserGroupOps ops;
    // The second argument caps each user's groups: 100 of 120, kept in file order g0 to g99.
    const auto users = ops.GetLocalUsers(0, 100);
    ASSERT_EQ(users.size(), 1u);
    ASSERT_EQ(users.front().groups.size(), 100u);
    EXPECT_EQ(users.front().groups.front(), "g0");
    EXPECT_EQ(users.front().groups.back(), "g99");
    EXPECT_EQ(ops.GetLocalUsers(0, 0).front().groups.size(), 120u);
    // GetLocalGroups takes a limit too, and 0 means all.
    EXPECT_EQ(ops.GetLocalGroups(7).size(), 7u);
    EXPECT_EQ(ops.GetLocalGroups(0).size(), 120u);
}

// Each enumerated account reports its own data: a name that is no UTF-8 is listed (and not
// taken for the account whose name is its UTF-8 rendering), and two entries of one name each
// keep their own id, home and groups.
TEST_F(SeededAccounts, EveryEnumeratedAccountIsReportedAsItself) {
    Seed(
        "caf\xe9:x:2001:100:latin:/home/latin:/bin/sh\n"
        "caf\xef\xbf\xbd:x:2002:100:replacement:/home/replacement:/bin/sh\n"
        "dup:x:2003:100:first:/home/first:/bin/sh\n"
        "dup:x:2004:200:second:/home/second:/bin/sh\n",
        "users:x:100:\nstaff:x:200:\n", "");
    const auto users = MakeUserGroupOps()->GetLocalUsers(0, 0);
    const struct {
        const char* comment;
        std::uint32_t uid;
        const char* group;
    } expected[] = {{"latin", 2001, "users"},
                    {"replacement", 2002, "users"},
                    {"first", 2003, "users"},
                    {"second", 2004, "staff"}};
    // Both "dup" entries are expected, in file order, each with its own uid, home and group.
    ASSERT_EQ(users.size(), std::size(expected));
    auto user = users.begin();
    for (const auto& e : expected) {
        EXPECT_EQ(user->comment, e.comment);
        EXPECT_EQ(user->sid, WinApi::SidTextForUid(e.uid)) << e.comment;
        EXPECT_EQ(user->homeDirectory, std::string("C:\\home\\") + e.comment);
        EXPECT_EQ(user->groups, std::list<std::string>{e.group}) << e.comment;
        ++user;
    }
    // Both names read the same, so only the comment and uid checked above tell the two accounts
    // apart.
    EXPECT_EQ(users.front().name, "caf\xef\xbf\xbd") << "listed, its byte shown as U+FFFD";
}

TEST_F(SeededAccounts, ShadowEntriesGiveTheAccountFlagsAndTimes) {
    // Shadow dates count days since the epoch, so today is the seconds divided by 86400.
    const long today = static_cast<long>(std::time(nullptr) / 86400);
    // After the name, the shadow fields are password, last change, min, max, warn, inactive and
    // expire, with the dates in days.
    Seed(
        "locked:x:2001:100::/:/bin/sh\n"
        "open:x:2002:100::/:/bin/sh\n"
        "aging:x:2003:100::/:/bin/sh\n"
        "fresh:x:2004:100::/:/bin/sh\n"
        "nobody:x:65534:65534::/:/bin/false\n"
        "root:x:0:0:root,,,:/root:/bin/sh\n",
        "users:x:100:\n",
        "locked:!$6$x:" + std::to_string(today - 10) +
            ":0:99999:7:::\n"
            "open::" +
            std::to_string(today) +
            ":0::7:::\n"
            "aging:$6$x:" +
            std::to_string(today - 10) +
            ":0:1:7::20000:\n"
            "fresh:$6$x:0:0:99999:7:::\n");
    std::map<std::string, LocalUserInfo> users;
    for (auto& user : MakeUserGroupOps()->GetLocalUsers(0, 0)) users[user.name] = user;
    ASSERT_EQ(users.size(), 6u);

    // A password starting with '!' marks the account disabled, and a maximum of 99999 is expected
    // to mean the password never expires.
    EXPECT_TRUE(users["locked"].accountDisabled);
    EXPECT_TRUE(users["locked"].passwordNeverExpires);
    // Ten days since the last change gives 10 * 86400 = 864000 seconds.
    EXPECT_EQ(users["locked"].passwordAge, 10 * 86400);
    EXPECT_NEAR(static_cast<double>(users["locked"].passwordLastSet),
                static_cast<double>(std::time(nullptr) - 10 * 86400), 5.0);
    // An empty expire field gives 4294967295.
    EXPECT_EQ(users["locked"].accountExpires, 4294967295);

    // An empty password field means no password is required.
    EXPECT_TRUE(users["open"].passwordNotRequired);
    EXPECT_FALSE(users["open"].accountDisabled);
    // A password age of 0 leaves both figures unset.
    EXPECT_EQ(users["open"].passwordAge, -1);
    EXPECT_EQ(users["open"].passwordLastSet, -1);

    // A maximum of one day with the last change ten days back makes the password expired.
    EXPECT_TRUE(users["aging"].passwordExpired);
    EXPECT_FALSE(users["aging"].passwordNeverExpires);
    // The expire field turns from days into seconds: 20000 * 86400 = 1728000000.
    EXPECT_EQ(users["aging"].accountExpires, 20000 * 86400LL);

    // A last change of 0 means the password must be changed.
    EXPECT_TRUE(users["fresh"].mustChangePassword);
    // nobody (uid 65534) gets privilege 0, an ordinary user gets 1 and root gets 2.
    EXPECT_EQ(users["nobody"].privilege, 0);
    EXPECT_EQ(users["fresh"].privilege, 1);
    EXPECT_EQ(users["root"].privilege, 2);
    // uid 0 is reported with the well-known LocalSystem SID.
    EXPECT_EQ(users["root"].sid, "S-1-5-18");
    // fullName keeps only the part before the first comma, while comment keeps the whole field.
    EXPECT_EQ(users["root"].fullName, "root");
    EXPECT_EQ(users["root"].comment, "root,,,");
    EXPECT_EQ(users["root"].badPasswordCount, 0);
    // The bad-password count and the last logon are expected as 0 and -1.
    EXPECT_EQ(users["root"].lastLogon, -1);
}

TEST_F(SeededAccounts, FailuresAreRaisedOrSwallowedAsEachCallDecides) {
    Seed("ann:x:2000:100::/:/bin/sh\nbob:x:2001:100::/:/bin/sh\n", "users:x:100:\n", "");
    struct Case {
        const char* function;
        const char* key;
        const char* usersError;
        const char* groupsError;
        std::vector<std::string> users;
        bool bobHasGroups;
    };
    // A NetUserEnum failure throws from GetLocalUsers, while a NetLocalGroupEnum failure only
    // breaks GetLocalGroups. NetUserGetInfo failing for ann drops ann, and NetUserGetLocalGroups
    // failing for bob keeps bob with no groups.
    const Case cases[] = {
        {"NetUserEnum", "", "Failed to fetch local users. Error Code: 5", nullptr, {}, true},
        {"NetLocalGroupEnum",
         "",
         nullptr,
         "Failed to fetch local groups. Error Code: 5",
         {"ann", "bob"},
         true},
        {"NetUserGetInfo", "ann", nullptr, nullptr, {"bob"}, true},
        {"NetUserGetLocalGroups", "bob", nullptr, nullptr, {"ann", "bob"}, false},
    };
    // One instance serves every case, so each case clears the faults before injecting its own.
    WinUserGroupOps ops;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, 5);
        if (c.usersError != nullptr) {
            try {
                ops.GetLocalUsers(0, 0);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.usersError);
            }
        } else {
            std::vector<std::string> names;
            bool bobHasGroups = false;
            for (const auto& user : ops.GetLocalUsers(0, 0)) {
                names.push_back(user.name);
                if (user.name == "bob") bobHasGroups = !user.groups.empty();
            }
            EXPECT_EQ(names, c.users);
            EXPECT_EQ(bobHasGroups, c.bobHasGroups);
        }
        if (c.groupsError != nullptr) {
            try {
                ops.GetLocalGroups(0);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.groupsError);
            }
        }
    }
    WinApi::Faults::Clear();
    WinApi::Faults::Inject("NetUserGetLocalGroups", "bob", 5);
    // Called directly, the group lookup for one user throws with this exact text instead of
    // returning an empty list.
    LocalUserInfo bob;
    bob.name = "bob";
    try {
        ops.GetUserLocalGroups(0, bob);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to fetch local groups for the local user. Error Code : 5");
    }
}

}  // namespace
