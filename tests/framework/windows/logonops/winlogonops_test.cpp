#include "framework/windows/logonops/winlogonops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/security.h"

using Framework::HostLogon::LogonSessionInfo;
using Framework::HostLogon::TerminalSessionInfo;
using Framework::HostLogonWin::MakeLogonOps;

namespace {

template <class T>
std::vector<T> AsVector(const std::list<T>& list) {
    return {list.begin(), list.end()};
}

class SeededSessions : public ::testing::Test {
protected:
    void SetUp() override {
        state_.Write("sessions.json",
                     R"([{"session": 0, "logonId": 999, "user": "SYSTEM", "domain": "NT AUTHORITY",
                          "sid": "S-1-5-18", "logonType": 0, "logonTime": 0, "station": "Services", "state": 4},
                         {"session": 1, "logonId": 11259375, "logonIdHigh": 1, "user": "ann", "domain": "HOST",
                          "sid": "S-1-5-21-1-2-3-1001", "logonType": 12, "logonTime": 116444736000000000,
                          "station": "Console", "state": 1},
                         {"session": 2, "logonId": 4096, "user": "", "domain": "", "logonType": 10,
                          "state": 99, "station": "RDP-Tcp#2", "lsa": false},
                         {"session": 3, "logonId": 4097, "user": "a-user-name-longer-than-twenty", "domain": "HOST",
                          "logonType": 10, "logonTime": 133000000000000000, "state": 0, "wts": false}])");
    }
    void TearDown() override { WinApi::Faults::Clear(); }
    TestUtil::TempDir state_{true};
};

TEST_F(SeededSessions, LogonSessionsCarryIdsUsersTypesAndTimes) {
    const auto sessions = AsVector(MakeLogonOps()->GetLogonSessions());
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].logonId, "00000000:000003e7");
    EXPECT_EQ(sessions[0].user,
              (Framework::Platfrom::UserInfo{"SYSTEM", "NT AUTHORITY", "S-1-5-18"}));
    EXPECT_EQ(sessions[0].logonType, 0);
    EXPECT_EQ(sessions[0].logonTime, -1);
    EXPECT_EQ(sessions[1].logonId, "00000001:00abcdef");
    EXPECT_EQ(sessions[1].user.sid, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(sessions[1].logonType, 13);  // a cached remote logon has no code of its own
    EXPECT_EQ(sessions[1].logonTime, 0);
    EXPECT_EQ(sessions[1].sessionId, 1u);
    EXPECT_EQ(sessions[2].user.userName, "a-user-name-longer-than-twenty");
    EXPECT_EQ(sessions[2].logonType, 9);
    EXPECT_EQ(sessions[2].logonTime, 1655526400);
}

TEST_F(SeededSessions, TerminalSessionsAreListedWithTheirStates) {
    const auto sessions = AsVector(MakeLogonOps()->GetTerminalSessions());
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].state, 1);
    EXPECT_EQ(sessions[0].windowStationName, "Services");
    EXPECT_EQ(sessions[1].state, 2);
    EXPECT_EQ(sessions[1].user.userName, "ann");
    EXPECT_EQ(sessions[1].user.domain, "HOST");
    EXPECT_EQ(sessions[1].user.sid, "");
    EXPECT_EQ(sessions[1].logonTime, 0);
    EXPECT_EQ(sessions[2].state, 10);
    EXPECT_EQ(sessions[2].user.userName, "");
    EXPECT_EQ(sessions[2].logonTime, -1);
    EXPECT_EQ(sessions[2].windowStationName, "RDP-Tcp#2");
}

TEST_F(SeededSessions, FailuresRaiseOrLeaveOneSessionOut) {
    struct Case {
        const char* function;
        const char* key;
        WinApi::DWORD error;
        const char* message;  // expected failure of its list, or null
        std::size_t logons;   // sessions listed otherwise
        std::size_t terminals;
    };
    const Case cases[] = {
        {"LsaEnumerateLogonSessions", "", 0xC0000022u,
         "Enumerating logon sessions failed. Error Code: -1073741790", 0, 3},
        {"LsaGetLogonSessionData", "00000001:00ABCDEF", 0xC0000022u, nullptr, 2, 3},
        {"WTSEnumerateSessionsW", "", 5, "Failed to fetch terminal sessions. Error Code: 5", 3, 0},
        {"WTSQuerySessionInformationW", "1", 5, nullptr, 3, 2},
    };
    auto ops = MakeLogonOps();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, c.error);
        std::string failure;
        std::size_t logons = 0, terminals = 0;
        try {
            logons = ops->GetLogonSessions().size();
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        try {
            terminals = ops->GetTerminalSessions().size();
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.message ? c.message : "");
        EXPECT_EQ(logons, c.logons);
        EXPECT_EQ(terminals, c.terminals);
    }
}

TEST_F(SeededSessions, NoSessionAtAllIsAnEmptyListNoFailure) {
    state_.Write("sessions.json", R"([{"session": 1, "logonId": 5, "lsa": false, "wts": false}])");
    auto ops = MakeLogonOps();
    EXPECT_TRUE(ops->GetTerminalSessions().empty());
    EXPECT_TRUE(ops->GetLogonSessions().empty());
}

TEST_F(SeededSessions, WithoutTheTerminalServicesLibraryTheListIsEmpty) {
    state_.Write("libraries.json", R"({"absent": ["wtsapi32.dll"]})");
    auto ops = MakeLogonOps();
    EXPECT_TRUE(ops->GetTerminalSessions().empty());
    EXPECT_EQ(ops->GetLogonSessions().size(), 3u);
}

TEST(HostSessions, TheServicesSessionAndEveryLoginOfTheHostAreListed) {
    std::size_t logins = 0;
    std::error_code ec;
    if (std::filesystem::is_directory("/run/systemd/sessions", ec)) {
        for (const auto& entry : std::filesystem::directory_iterator("/run/systemd/sessions", ec)) {
            if (entry.path().filename().string().find('.') == std::string::npos) ++logins;
        }
    } else if (FILE* who = ::popen("who", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, who) != nullptr) ++logins;
        ::pclose(who);
    }
    auto ops = MakeLogonOps();
    const auto logons = AsVector(ops->GetLogonSessions());
    ASSERT_EQ(logons.size(), 1 + logins);
    EXPECT_EQ(logons[0].logonId, "00000000:000003e7");
    EXPECT_EQ(logons[0].user.sid, "S-1-5-18");
    EXPECT_GT(logons[0].logonTime, 0);
    const auto terminals = AsVector(ops->GetTerminalSessions());
    ASSERT_EQ(terminals.size(), 1 + logins);
    EXPECT_EQ(terminals[0].sessionId, 0u);
    EXPECT_EQ(terminals[0].state, 1);
}

}  // namespace
