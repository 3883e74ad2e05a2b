#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "framework/platform/userinfo.h"

namespace Framework::HostLogon {

// One logon session. The logon id is "hhhhhhhh:llllllll" (high and low part of the LUID);
// the logon time is Unix seconds, -1 when not reported.
struct LogonSessionInfo {
    std::string logonId;
    Framework::Platfrom::UserInfo user;
    std::int32_t logonType = 13;
    std::int64_t logonTime = -1;
    std::uint32_t sessionId = 0;
};

// One Terminal Services session; the user's SID text is always empty.
struct TerminalSessionInfo {
    std::uint32_t sessionId = 0;
    Framework::Platfrom::UserInfo user;
    std::string windowStationName;
    std::int64_t logonTime = -1;
    std::int32_t state = 10;
};

// The host's logon sessions and Terminal Services sessions.
class ILogonOpsInterface {
public:
    virtual ~ILogonOpsInterface() = default;
    virtual std::list<LogonSessionInfo> GetLogonSessions() = 0;
    virtual std::list<TerminalSessionInfo> GetTerminalSessions() = 0;
};

}  // namespace Framework::HostLogon
