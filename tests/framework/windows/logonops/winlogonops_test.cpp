/*
 * Tests the logon operations built by MakeLogonOps against session data the WinApi layer reads
 * from a temporary state directory. SeededSessions writes sessions.json, whose entries can be
 * hidden from the logon-session list ("lsa": false) or the terminal-session list ("wts": false),
 * and checks how ids, users, types, states and times come out, how injected faults either raise or
 * drop one session, and what an absent wtsapi32.dll does. HostSessions compares against the real
 * host's logins, and UtmpLogins writes its own binary utmp file to check read counts and that
 * logon and session ids stay put as logins come and go. In the utmp tests the services session is
 * listed first, so record n appears at index n + 1.
 */
#include "framework/windows/logonops/winlogonops.h"

#include <gtest/gtest.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/security.h"
#include "winapi/sessions.h"

using Framework::HostLogon::LogonSessionInfo;
using Framework::HostLogon::TerminalSessionInfo;
using Framework::HostLogonWin::MakeLogonOps;

namespace {

// Copies a std::list into a vector so the tests can index the results.
template <class T>
std::vector<T> AsVector(const std::list<T>& list) {
    return {list.begin(), list.end()};
}

class SeededSessions : public ::testing::Test {
protected:
    void SetUp() override {
        // Four sessions are seeded: session 2 has "lsa": false and session 3 "wts": false, so each
        // list holds three, logon sessions 0, 1 and 3 and terminal sessions 0, 1 and 2.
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
    // A logon id is the high and low parts as eight hex digits each: 999 is 0x3e7, and session 1's
    // high 1 and low 11259375 give 00000001:00abcdef.
    EXPECT_EQ(sessions[0].logonId, "00000000:000003e7");
    EXPECT_EQ(sessions[0].user,
              (Framework::Platfrom::UserInfo{"SYSTEM", "NT AUTHORITY", "S-1-5-18"}));
    EXPECT_EQ(sessions[0].logonType, 0);
    // Times are converted, not copied: a seeded logonTime of 0 is reported as -1,
    // 116444736000000000 as 0 and 133000000000000000 as 1655526400.
    EXPECT_EQ(sessions[0].logonTime, -1);
    EXPECT_EQ(sessions[1].logonId, "00000001:00abcdef");
    EXPECT_EQ(sessions[1].user.sid, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(sessions[1].logonType, 13);  // a cached remote logon has no code of its own
    EXPECT_EQ(sessions[1].logonTime, 0);
    EXPECT_EQ(sessions[1].sessionId, 1u);
    // sessions[2] is seeded session 3, since session 2 is left out of this list; its name is
    // longer than twenty characters and still comes back whole.
    EXPECT_EQ(sessions[2].user.userName, "a-user-name-longer-than-twenty");
    // Seeded logon type 10 is reported as 9, while 0 stays 0.
    EXPECT_EQ(sessions[2].logonType, 9);
    EXPECT_EQ(sessions[2].logonTime, 1655526400);
}

TEST_F(SeededSessions, TerminalSessionsAreListedWithTheirStates) {
    const auto sessions = AsVector(MakeLogonOps()->GetTerminalSessions());
    ASSERT_EQ(sessions.size(), 3u);
    // States are mapped, not copied: seeded 4, 1 and 99 come out as 1, 2 and 10.
    EXPECT_EQ(sessions[0].state, 1);
    EXPECT_EQ(sessions[0].windowStationName, "Services");
    EXPECT_EQ(sessions[1].state, 2);
    EXPECT_EQ(sessions[1].user.userName, "ann");
    EXPECT_EQ(sessions[1].user.domain, "HOST");
    // The terminal list leaves sid empty even where the seed has one.
    EXPECT_EQ(sessions[1].user.sid, "");
    EXPECT_EQ(sessions[1].logonTime, 0);
    EXPECT_EQ(sessions[2].state, 10);
    EXPECT_EQ(sessions[2].user.userName, "");
    // Session 2 has no logonTime in the seed and is reported with -1.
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
    // Each case injects one fault: a failed enumeration makes its whole list throw with the given
    // message, while a fault keyed to one session (ann's logon id in upper case, or session "1")
    // drops only that session. The other list keeps all three entries in every case.
    const Case cases[] = {
        {"LsaEnumerateLogonSessions", "", 0xC0000022u,
         "Enumerating logon sessions failed. Error Code: -1073741790", 0, 3},
        {"LsaGetLogonSessionData", "00000001:00ABCDEF", 0xC0000022u, nullptr, 2, 3},
        {"WTSEnumerateSessionsW", "", 5, "Failed to fetch terminal sessions. Error Code: 5", 3, 0},
        {"WTSQuerySessionInformationW", "1", 5, nullptr, 3, 2},
    };
    // One ops object is reused across the cases; clearing faults at the top of each round keeps
    // exactly one fault active at a time.
    auto ops = MakeLogonOps();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, c.error);
        // At most one list throws per case, so a single string is enough to hold the failure.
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
    // A session hidden from both lists yields two empty lists and no exception.
    state_.Write("sessions.json", R"([{"session": 1, "logonId": 5, "lsa": false, "wts": false}])");
    auto ops = MakeLogonOps();
    EXPECT_TRUE(ops->GetTerminalSessions().empty());
    EXPECT_TRUE(ops->GetLogonSessions().empty());
}

TEST_F(SeededSessions, WithoutTheTerminalServicesLibraryTheListIsEmpty) {
    // Without wtsapi32.dll the terminal list is empty rather than failing, and the logon list
    // still holds all three sessions.
    state_.Write("libraries.json", R"({"absent": ["wtsapi32.dll"]})");
    auto ops = MakeLogonOps();
    EXPECT_TRUE(ops->GetTerminalSessions().empty());
    EXPECT_EQ(ops->GetLogonSessions().size(), 3u);
}

TEST(HostSessions, TheServicesSessionAndEveryLoginOfTheHostAreListed) {
    std::size_t logins = 0;
    std::error_code ec;
    // Counts the host's logins: systemd session entries whose names have no dot, or else one per
    // line of who's output; if neither source is available the count stays 0.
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
    // Both lists add one entry, the services session, ahead of the host's logins.
    ASSERT_EQ(logons.size(), 1 + logins);
    EXPECT_EQ(logons[0].logonId, "00000000:000003e7");
    EXPECT_EQ(logons[0].user.sid, "S-1-5-18");
    EXPECT_GT(logons[0].logonTime, 0);
    const auto terminals = AsVector(ops->GetTerminalSessions());
    ASSERT_EQ(terminals.size(), 1 + logins);
    EXPECT_EQ(terminals[0].sessionId, 0u);
    EXPECT_EQ(terminals[0].state, 1);
}

// The host's logins from a utmp file of the test's own (utmp.json names it).
class UtmpLogins : public ::testing::Test {
protected:
    // The utmp file starts empty and utmp.json points the layer at it, so the tests control every
    // record.
    void SetUp() override {
        state_.Write("utmp", "");
        state_.Write("utmp.json", "{\"path\": \"" + Utmp() + "\"}");
    }
    std::string Utmp() const { return state_ / "utmp"; }

    // Builds a live USER_PROCESS record; started becomes the login time, and a nonempty host
    // changes the logon type and station name, as the thousand-login test checks.
    static utmpx Login(const std::string& user, const std::string& line, long started,
                       const std::string& host = "") {
        utmpx record{};
        record.ut_type = USER_PROCESS;
        record.ut_pid = 1;
        std::strncpy(record.ut_user, user.c_str(), sizeof record.ut_user);
        std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line);
        std::strncpy(record.ut_host, host.c_str(), sizeof record.ut_host);
        record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(started);
        return record;
    }
    // Rewrites the whole file as raw utmpx structs in order, replacing any records written before.
    void Write(const std::vector<utmpx>& records) const {
        std::ofstream(Utmp(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(records.data()),
                   static_cast<std::streamsize>(records.size() * sizeof(utmpx)));
    }

    TestUtil::TempDir state_{true};
};

// Each list reads the source once and every session's details come from that read, so the
// work grows with the number of logins, not its square.
TEST_F(UtmpLogins, AThousandLoginsAreReadOncePerList) {
    std::vector<utmpx> records;
    // Users cycle with period 3 and a host is set only for odd i, so every mix of account and
    // local or remote login appears.
    for (int i = 0; i < 1000; ++i) {
        const char* user = i % 3 == 0 ? "root" : i % 3 == 1 ? "nobody" : "no-such-account";
        records.push_back(Login(user, "pts/" + std::to_string(i), 1700000000 + i,
                                i % 2 == 0 ? "" : "10.0.0." + std::to_string(i % 250)));
    }
    Write(records);
    auto ops = MakeLogonOps();

    // SessionSource::Reads is a counter; across both list calls it must rise by exactly 2, one
    // read per list, despite 1000 logins.
    const auto reads = WinApi::SessionSource::Reads();
    const auto logons = AsVector(ops->GetLogonSessions());
    const auto terminals = AsVector(ops->GetTerminalSessions());
    EXPECT_EQ(WinApi::SessionSource::Reads() - reads, 2u);

    // 1000 logins plus the services session.
    ASSERT_EQ(logons.size(), 1001u);
    ASSERT_EQ(terminals.size(), 1001u);
    std::set<std::string> logonIds;
    std::set<std::uint32_t> sessionIds;
    for (const auto& logon : logons) logonIds.insert(logon.logonId);
    for (const auto& terminal : terminals) sessionIds.insert(terminal.sessionId);
    EXPECT_EQ(logonIds.size(), 1001u);
    EXPECT_EQ(sessionIds.size(), 1001u);
    // Index i holds record n = i - 1; e.g. i = 2 gives n = 1: user nobody, host set, so logonType
    // 9, time 1700000001 and station RDP-Tcp# followed by its session id.
    for (std::size_t i = 1; i < logons.size(); ++i) {
        const std::size_t n = i - 1;
        EXPECT_EQ(logons[i].user.userName, n % 3 == 0   ? "root"
                                           : n % 3 == 1 ? "nobody"
                                                        : "no-such-account");
        // Only no-such-account, where n % 3 == 2, has an empty SID.
        EXPECT_EQ(logons[i].user.sid.empty(), n % 3 == 2) << i;
        EXPECT_EQ(logons[i].logonType, n % 2 == 0 ? 1 : 9) << i;
        EXPECT_EQ(logons[i].logonTime, 1700000000 + static_cast<long>(n));
        EXPECT_EQ(terminals[i].windowStationName,
                  n % 2 == 0 ? "pts/" + std::to_string(n)
                             : "RDP-Tcp#" + std::to_string(terminals[i].sessionId));
    }
}

// A login keeps its session id, logon id and station name for its life: an earlier login
// that ends moves nothing, and a new login never takes an ended one's ids.
TEST_F(UtmpLogins, IdsStayPutWhenAnEarlierLoginEnds) {
    // Before the change index 1 is root on pts/1 and index 2 is nobody on pts/2.
    auto first = Login("root", "pts/1", 1700000000);
    const auto second = Login("nobody", "pts/2", 1700000100, "192.0.2.7");
    Write({first, second});
    auto ops = MakeLogonOps();
    const auto logonsBefore = AsVector(ops->GetLogonSessions());
    const auto terminalsBefore = AsVector(ops->GetTerminalSessions());
    ASSERT_EQ(logonsBefore.size(), 3u);
    ASSERT_EQ(terminalsBefore.size(), 3u);

    // Root logs out (the slot is marked dead in place) and root logs in again on pts/3.
    first.ut_type = DEAD_PROCESS;
    // Marking root's record DEAD_PROCESS in place and appending a new root login on pts/3 moves
    // nobody from index 2 to index 1.
    Write({first, second, Login("root", "pts/3", 1700000200)});
    const auto logonsAfter = AsVector(ops->GetLogonSessions());
    const auto terminalsAfter = AsVector(ops->GetTerminalSessions());
    ASSERT_EQ(logonsAfter.size(), 3u);
    ASSERT_EQ(terminalsAfter.size(), 3u);
    // nobody's logon id, session id and station name carry over from index 2 to index 1 unchanged.
    EXPECT_EQ(logonsAfter[1].logonId, logonsBefore[2].logonId);
    EXPECT_EQ(logonsAfter[1].sessionId, logonsBefore[2].sessionId);
    EXPECT_EQ(terminalsAfter[1].sessionId, terminalsBefore[2].sessionId);
    EXPECT_EQ(terminalsAfter[1].windowStationName, terminalsBefore[2].windowStationName);
    EXPECT_EQ(terminalsAfter[1].user.userName, "nobody");
    // Root's new login is another logon and another session.
    EXPECT_NE(logonsAfter[2].logonId, logonsBefore[1].logonId);
    EXPECT_NE(terminalsAfter[2].sessionId, terminalsBefore[1].sessionId);
    // Every logon session names its terminal session.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(logonsAfter[i].sessionId, terminalsAfter[i].sessionId) << i;
}

// Two records of one id, line and start time are two logins: each has its own logon id and
// session id (never the services session's 0) and its own details, and keeps them while its
// record stays, also once the other ends.
TEST_F(UtmpLogins, TwoRecordsOfOneIdLineAndTimeAreTwoLogins) {
    // Both records share line and start time and differ only in user, yet must count as two
    // logins.
    auto first = Login("root", "pts/4", 1700000000);
    const auto twin = Login("nobody", "pts/4", 1700000000);
    Write({first, twin});
    auto ops = MakeLogonOps();
    const auto logons = AsVector(ops->GetLogonSessions());
    const auto terminals = AsVector(ops->GetTerminalSessions());
    ASSERT_EQ(logons.size(), 3u);
    ASSERT_EQ(terminals.size(), 3u);
    EXPECT_NE(logons[1].logonId, logons[2].logonId);
    EXPECT_NE(terminals[1].sessionId, terminals[2].sessionId);
    EXPECT_EQ(logons[1].user.userName, "root");
    EXPECT_EQ(logons[2].user.userName, "nobody");
    EXPECT_EQ(terminals[1].user.userName, "root");
    EXPECT_EQ(terminals[2].user.userName, "nobody");
    // Neither login gets session 0 or the services session's logon id, and each logon's session id
    // matches the terminal entry at the same index.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_NE(logons[i].sessionId, 0u) << i;
        EXPECT_NE(logons[i].logonId, logons[0].logonId) << i;
        EXPECT_EQ(logons[i].sessionId, terminals[i].sessionId) << i;
    }

    // After root's record ends, nobody is the only login left and keeps the ids it had before.
    first.ut_type = DEAD_PROCESS;
    Write({first, twin});
    const auto logonsAfter = AsVector(ops->GetLogonSessions());
    const auto terminalsAfter = AsVector(ops->GetTerminalSessions());
    ASSERT_EQ(logonsAfter.size(), 2u);
    ASSERT_EQ(terminalsAfter.size(), 2u);
    EXPECT_EQ(logonsAfter[1].logonId, logons[2].logonId);
    EXPECT_EQ(logonsAfter[1].sessionId, logons[2].sessionId);
    EXPECT_EQ(logonsAfter[1].user.userName, "nobody");
    EXPECT_EQ(terminalsAfter[1].sessionId, terminals[2].sessionId);
}

}  // namespace
