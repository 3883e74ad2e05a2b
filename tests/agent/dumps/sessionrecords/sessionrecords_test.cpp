/*
 * Tests the logon-session and terminal-session records: the code-to-name tables, the envelope
 * written for empty lists, and the members written only when their data is known. The last test
 * builds both records from the host's own sessions and checks that each parses and counts
 * correctly.
 */
#include "agent/dumps/sessionrecords/sessionrecords.h"

#include <gtest/gtest.h>

#include "framework/windows/logonops/winlogonops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::HostLogon::LogonSessionInfo;
using Framework::HostLogon::TerminalSessionInfo;

// The code is streamed into each failure so a broken row can be identified. Negative codes and
// codes just past the table (13 and 14 for logon types, 10 and 11 for states) all give "Unknown".
TEST(SessionNames, KnownCodesAndUnknownBeyond) {
    const std::pair<std::int32_t, const char*> logonTypes[] = {
        {0, "Undefined"}, {2, "Network"},  {9, "Remote Interactive"}, {12, "Cached Unlock"},
        {13, "Unknown"},  {14, "Unknown"}, {-1, "Unknown"},
    };
    for (const auto& [code, name] : logonTypes) EXPECT_EQ(LogonTypeToString(code), name) << code;
    const std::pair<std::int32_t, const char*> states[] = {
        {0, "Active"},   {3, "Connect Query"}, {9, "Init"},
        {10, "Unknown"}, {11, "Unknown"},      {-1, "Unknown"},
    };
    for (const auto& [code, name] : states)
        EXPECT_EQ(TerminalSessionStateToString(code), name) << code;
}

// An empty list still writes count 0, an empty values array and the record type.
TEST(SessionRecords, EmptyListsStillCarryTheirEnvelope) {
    Poco::JSON::Object logon;
    LogonSessionsToJson({}, logon);
    EXPECT_EQ(ToText(logon),
              R"({"info":{"logonSessions":{"count":0,"values":[]}},"type":"LOGON_SESSIONS"})");
    Poco::JSON::Object terminal;
    TerminalSessionsToJson({}, terminal);
    EXPECT_EQ(
        ToText(terminal),
        R"({"info":{"terminalSessions":{"count":0,"values":[]}},"type":"TERMINAL_SESSIONS"})");
}

// Only a user with both domain and name gets "user" as domain\name. A SID-only user gets just
// userInfo.id, and a user with nothing gets neither member. "time" appears only when a logon time
// was set. sessionId 4294967295 is written unchanged, and unset ids print 0.
TEST(SessionRecords, LogonSessionsWriteTheirUserAndTimeOnlyWhenKnown) {
    LogonSessionInfo named;
    named.logonId = "00000000:0001a2b3";
    named.user = {"alice", "OFFICE", "S-1-5-21-1-2-3-1001"};
    named.logonType = 2;
    named.logonTime = 1700000000;
    named.sessionId = 4294967295u;
    LogonSessionInfo system;
    system.logonId = "00000000:000003e7";
    system.user = {"", "", "S-1-5-18"};
    system.logonType = 12;
    LogonSessionInfo anonymous;
    anonymous.logonId = "00000000:00000001";
    anonymous.logonType = 77;
    Poco::JSON::Object record;
    LogonSessionsToJson({named, system, anonymous}, record);
    EXPECT_EQ(ToText(*record.getObject("info")),
              R"({"logonSessions":{"count":3,"values":[)"
              R"({"id":"00000000:0001a2b3","sessionId":4294967295,"time":1700000000,)"
              R"("type":"Network","user":"OFFICE\\alice",)"
              R"("userInfo":{"domain":"OFFICE","id":"S-1-5-21-1-2-3-1001","name":"alice"}},)"
              R"({"id":"00000000:000003e7","sessionId":0,"type":"Cached Unlock",)"
              R"("userInfo":{"id":"S-1-5-18"}},)"
              R"({"id":"00000000:00000001","sessionId":0,"type":"Unknown"}]}})");
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(record)));
}

// The console user has no domain, so "user" is just "bob". userInfo carries only the name even
// though a SID was set. The listener has no station yet still writes "type":"", and its state 42
// is "Unknown".
TEST(SessionRecords, TerminalSessionsNeverWriteASidAndAlwaysTheStation) {
    TerminalSessionInfo console;
    console.sessionId = 1;
    console.user = {"bob", "", "S-1-5-21-9"};  // a SID here is not the source's
    console.windowStationName = "Console";
    console.logonTime = 1700000100;
    console.state = 0;
    TerminalSessionInfo listener;
    listener.sessionId = 65536;
    listener.state = 42;
    Poco::JSON::Object record;
    TerminalSessionsToJson({console, listener}, record);
    EXPECT_EQ(ToText(*record.getObject("info")),
              R"({"terminalSessions":{"count":2,"values":[)"
              R"({"id":1,"state":"Active","time":1700000100,"type":"Console","user":"bob",)"
              R"("userInfo":{"name":"bob"}},)"
              R"({"id":65536,"state":"Unknown","type":""}]}})");
}

// The host's sessions are not compared member by member. Only strict parsing and the counts
// against the returned lists are checked.
TEST(SessionRecords, TheHostsSessionsParseAsJson) {
    TestUtil::TempDir state(true);
    const auto ops = Framework::HostLogonWin::MakeLogonOps();
    const auto logonSessions = ops->GetLogonSessions();
    const auto terminalSessions = ops->GetTerminalSessions();
    Poco::JSON::Object logon;
    LogonSessionsToJson(logonSessions, logon);
    Poco::JSON::Object terminal;
    TerminalSessionsToJson(terminalSessions, terminal);
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(logon))) << ToText(logon);
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(terminal))) << ToText(terminal);
    EXPECT_EQ(logon.getObject("info")->getObject("logonSessions")->getValue<std::size_t>("count"),
              logonSessions.size());
    EXPECT_EQ(
        terminal.getObject("info")->getObject("terminalSessions")->getValue<std::size_t>("count"),
        terminalSessions.size());
}

}  // namespace
