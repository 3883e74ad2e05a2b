#pragma once

// Logon sessions (LSA) and Terminal Services sessions over the host's login sessions:
// logind's session files, else utmp, else none; "sessions.json" in the state directory
// replaces them. Session 0 (services) and the SYSTEM logon are always present, as on
// Windows.

#include <cstddef>
#include <cstdint>

#include "winapi/base.h"
#include "winapi/messages.h"
#include "winapi/security.h"
#include "winapi/types.h"

namespace WinApi {

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

// Counted UTF-16 text: Length and MaximumLength in bytes; Buffer need not be terminated.
struct LSA_UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    LPWSTR Buffer;
};

struct SECURITY_LOGON_SESSION_DATA {
    ULONG Size;
    LUID LogonId;
    LSA_UNICODE_STRING UserName;
    LSA_UNICODE_STRING LogonDomain;
    LSA_UNICODE_STRING AuthenticationPackage;
    ULONG LogonType;
    ULONG Session;
    PSID Sid;
    LARGE_INTEGER LogonTime;
    LSA_UNICODE_STRING LogonServer;
    LSA_UNICODE_STRING DnsDomainName;
    LSA_UNICODE_STRING Upn;
};
using PSECURITY_LOGON_SESSION_DATA = SECURITY_LOGON_SESSION_DATA*;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_NO_SUCH_LOGON_SESSION = static_cast<NTSTATUS>(0xC000005F);

NTSTATUS LsaEnumerateLogonSessions(ULONG* LogonSessionCount, PLUID* LogonSessionList);
NTSTATUS LsaGetLogonSessionData(PLUID LogonId, PSECURITY_LOGON_SESSION_DATA* ppLogonSessionData);
NTSTATUS LsaFreeReturnBuffer(LPVOID Buffer);

enum WTS_CONNECTSTATE_CLASS : int {
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9,
};

struct WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};

enum WTS_INFO_CLASS : int {
    WTSUserName = 5,
    WTSDomainName = 7,
    WTSSessionInfo = 24,
};

constexpr DWORD WINSTATIONNAME_LENGTH = 32;
constexpr DWORD DOMAIN_LENGTH = 17;
constexpr DWORD USERNAME_LENGTH = 20;

struct WTSINFOW {
    WTS_CONNECTSTATE_CLASS State;
    DWORD SessionId;
    DWORD IncomingBytes;
    DWORD OutgoingBytes;
    DWORD IncomingFrames;
    DWORD OutgoingFrames;
    DWORD IncomingCompressedBytes;
    DWORD OutgoingCompressedBytes;
    WCHAR WinStationName[WINSTATIONNAME_LENGTH];
    WCHAR Domain[DOMAIN_LENGTH];
    WCHAR UserName[USERNAME_LENGTH + 1];
    LARGE_INTEGER ConnectTime;
    LARGE_INTEGER DisconnectTime;
    LARGE_INTEGER LastInputTime;
    LARGE_INTEGER LogonTime;
    LARGE_INTEGER CurrentTime;
};

inline HANDLE const WTS_CURRENT_SERVER_HANDLE = nullptr;

// Bound at run time from "wtsapi32.dll".
BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                           WTS_SESSION_INFOW** ppSessionInfo, DWORD* pCount);
BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                 LPWSTR* ppBuffer, DWORD* pBytesReturned);
void WTSFreeMemory(LPVOID pMemory);

// Their pointer types (the same aliases as in winapi/exports.h, so the two cannot differ).
using PFN_WTSEnumerateSessionsW = decltype(&WTSEnumerateSessionsW);
using PFN_WTSQuerySessionInformationW = decltype(&WTSQuerySessionInformationW);
using PFN_WTSFreeMemory = decltype(&WTSFreeMemory);

// Session-change notifications: a registered window receives WM_WTSSESSION_CHANGE with the
// event code in wParam and the session id in lParam, posted to its thread's queue when the
// sessions source changes (see README.md).
constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;
constexpr DWORD NOTIFY_FOR_ALL_SESSIONS = 1;
constexpr WPARAM WTS_CONSOLE_CONNECT = 0x1;
constexpr WPARAM WTS_CONSOLE_DISCONNECT = 0x2;
constexpr WPARAM WTS_REMOTE_CONNECT = 0x3;
constexpr WPARAM WTS_REMOTE_DISCONNECT = 0x4;
constexpr WPARAM WTS_SESSION_LOGON = 0x5;
constexpr WPARAM WTS_SESSION_LOGOFF = 0x6;
constexpr WPARAM WTS_SESSION_LOCK = 0x7;
constexpr WPARAM WTS_SESSION_UNLOCK = 0x8;
constexpr WPARAM WTS_SESSION_REMOTE_CONTROL = 0x9;
constexpr WPARAM WTS_SESSION_CREATE = 0xA;
constexpr WPARAM WTS_SESSION_TERMINATE = 0xB;
constexpr DWORD RPC_S_INVALID_BINDING = 1702;

// Bound at run time from "wtsapi32.dll". A window that is not one fails with 1400, flags
// other than the two above with 87. Registering a window again replaces its flags;
// unregistering a window that is not registered succeeds.
BOOL WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags);
BOOL WTSUnRegisterSessionNotification(HWND hWnd);

using PFN_WTSRegisterSessionNotification = decltype(&WTSRegisterSessionNotification);
using PFN_WTSUnRegisterSessionNotification = decltype(&WTSUnRegisterSessionNotification);

namespace SessionNotify {

// For tests: posts WM_WTSSESSION_CHANGE with the event and session id to every registered
// window whose flags take that session, as a change of the sessions source does (and as
// the host source cannot for a lock or an unlock). Returns the number of windows posted to.
std::size_t Trigger(WPARAM event, DWORD sessionId);

}  // namespace SessionNotify

namespace SessionSource {

// For tests: how many times this process has read the sessions source (sessions.json,
// logind's session files or utmp). An enumeration reads it once; the per-session calls after
// it read it again only when it has changed.
std::uint64_t Reads();

}  // namespace SessionSource

}  // namespace WinApi
