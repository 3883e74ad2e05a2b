#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "framework/logon/ilogonopsinterface.h"
#include "framework/windows/libraries/runtimelibraries.h"

namespace Framework::HostLogonWin {

// Windows logon types (SECURITY_LOGON_TYPE) to logon-type codes; 13 for any other.
extern const std::map<std::uint32_t, std::int32_t> LogonTypeRemap;
// Windows connection states (WTS_CONNECTSTATE_CLASS) to state codes; 10 for any other.
extern const std::map<std::int32_t, std::int32_t> TerminalStateRemap;

class WinLogonOps : public Framework::HostLogon::ILogonOpsInterface {
public:
    explicit WinLogonOps(const Framework::WinUtils::WtsApiTable& wtsApi) : m_wtsApi(wtsApi) {}

    std::list<Framework::HostLogon::LogonSessionInfo> GetLogonSessions() override;
    std::list<Framework::HostLogon::TerminalSessionInfo> GetTerminalSessions() override;

private:
    Framework::WinUtils::WtsApiTable m_wtsApi;
};

// A WinLogonOps with the Terminal Services functions bound from the system library.
std::unique_ptr<WinLogonOps> MakeWinLogonOps();
std::shared_ptr<Framework::HostLogon::ILogonOpsInterface> MakeLogonOps();

}  // namespace Framework::HostLogonWin
