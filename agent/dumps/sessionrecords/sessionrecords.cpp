/*
 * Turns logon-session and terminal-session lists into JSON dump records and maps their numeric
 * codes to display names through two lookup tables. Each *ToJson function builds one JSON object
 * per session, collects them in an array that ListToJson wraps under a single key of an "info"
 * object, and then sets "type" and "info" on the caller's output. A logon time of -1 is left out
 * of the record. A code missing from a table falls back to that table's "Unknown" entry.
 */
#include "agent/dumps/sessionrecords/sessionrecords.h"

#include <Poco/JSON/Array.h>

#include "agent/dumps/dumprecords/dumprecords.h"
#include "agent/dumps/dumprecords/dumptypes.h"
#include "framework_app/records/sharedrecords.h"

namespace Qel::Dumps {

// Code 13 is the entry LogonTypeToString falls back to, so it must stay in the table or every
// unnamed code would throw.
const std::map<std::int32_t, std::string> LogonTypeNames = {
    {0, "Undefined"},
    {1, "Interactive"},
    {2, "Network"},
    {3, "Batch"},
    {4, "Service"},
    {5, "Proxy"},
    {6, "Unlock"},
    {7, "Network Cleartext"},
    {8, "New Credentials"},
    {9, "Remote Interactive"},
    {10, "Cached Interactive"},
    {11, "Cached Remote Interactive"},
    {12, "Cached Unlock"},
    {13, "Unknown"},
};

// Code 10 is the fallback entry of TerminalSessionStateToString; without it names.at would throw
// for every unnamed state.
const std::map<std::int32_t, std::string> TerminalSessionStateNames = {
    {0, "Active"}, {1, "Disconnected"}, {2, "Connected"}, {3, "Connect Query"},
    {4, "Shadow"}, {5, "Idle"},         {6, "Listen"},    {7, "Reset"},
    {8, "Down"},   {9, "Init"},         {10, "Unknown"},
};

namespace {

// Returns the name of fallback when code is absent; fallback must be a key of names, or at()
// throws std::out_of_range. For example, NameOf(LogonTypeNames, 42, 13) returns "Unknown".
std::string NameOf(const std::map<std::int32_t, std::string>& names, std::int32_t code,
                   std::int32_t fallback) {
    const auto found = names.find(code);
    return found != names.end() ? found->second : names.at(fallback);
}

}  // namespace

std::string LogonTypeToString(std::int32_t code) {
    return NameOf(LogonTypeNames, code, 13);
}

std::string TerminalSessionStateToString(std::int32_t code) {
    return NameOf(TerminalSessionStateNames, code, 10);
}

void LogonSessionsToJson(const std::list<Framework::HostLogon::LogonSessionInfo>& sessions,
                         Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& session : sessions) {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        object->set("id", session.logonId);
        // -1 marks a missing logon time, so the key is omitted rather than written as -1.
        if (session.logonTime != -1) object->set("time", session.logonTime);
        object->set("type", LogonTypeToString(session.logonType));
        App::Utils::UserInfoToJson(session.user, *object);
        object->set("sessionId", session.sessionId);
        values->add(object);
    }
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("logonSessions", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpLogonSessions));
    output.set("info", info);
}

void TerminalSessionsToJson(const std::list<Framework::HostLogon::TerminalSessionInfo>& sessions,
                            Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& session : sessions) {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        object->set("id", session.sessionId);
        object->set("state", TerminalSessionStateToString(session.state));
        // Terminal sessions carry no SID.
        Framework::Platfrom::UserInfo user = session.user;
        user.sid.clear();
        App::Utils::UserInfoToJson(user, *object);
        // "type" here carries the window station name, not a code name.
        object->set("type", session.windowStationName);
        if (session.logonTime != -1) object->set("time", session.logonTime);
        values->add(object);
    }
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("terminalSessions", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpTerminalSessions));
    output.set("info", info);
}

}  // namespace Qel::Dumps
