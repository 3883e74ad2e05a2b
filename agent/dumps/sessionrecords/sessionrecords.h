#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "framework/logon/ilogonopsinterface.h"

namespace Qel::Dumps {

// Names of LogonSessionInfo::logonType; a code without a name reads "Unknown".
extern const std::map<std::int32_t, std::string> LogonTypeNames;
// Names of TerminalSessionInfo::state; a code without a name reads "Unknown".
extern const std::map<std::int32_t, std::string> TerminalSessionStateNames;

std::string LogonTypeToString(std::int32_t code);
std::string TerminalSessionStateToString(std::int32_t code);

// The LOGON_SESSIONS record: adds "info" and "type" to output.
void LogonSessionsToJson(const std::list<Framework::HostLogon::LogonSessionInfo>& sessions,
                         Poco::JSON::Object& output);

// The TERMINAL_SESSIONS record: adds "info" and "type" to output.
void TerminalSessionsToJson(const std::list<Framework::HostLogon::TerminalSessionInfo>& sessions,
                            Poco::JSON::Object& output);

}  // namespace Qel::Dumps
