/*
 * Lists the host's logon sessions through the LSA and its terminal sessions through the
 * runtime-bound Terminal Services functions. It turns each into the framework's session records
 * with UTF-8 names, remapped type and state codes, and Unix logon times. Every buffer the system
 * returns is held by a small guard, LsaBuffer or WtsBuffer, as soon as it exists, so it is freed
 * on `continue`, on return and on a throw. A session whose data cannot be read is skipped rather
 * than failing the whole list.
 */
#include "framework/windows/logonops/winlogonops.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "framework/windows/winutils/winutils.h"
#include "winapi/sessions.h"

namespace Framework::HostLogonWin {

using namespace WinApi;
using Framework::HostLogon::LogonSessionInfo;
using Framework::HostLogon::TerminalSessionInfo;
using Framework::WinUtils::WideToUtf8;

// Windows types 2 to 11 move down by one to codes 1 to 10, and 0 stays 0; for example, type 10
// becomes 9.
const std::map<std::uint32_t, std::int32_t> LogonTypeRemap = {
    {0, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}, {9, 8}, {10, 9}, {11, 10},
};

// Windows state 4 becomes 1, states 1 to 3 move up by one to 2 to 4, and 0 and 5 to 9 keep their
// value.
const std::map<std::int32_t, std::int32_t> TerminalStateRemap = {
    {0, 0}, {4, 1}, {1, 2}, {2, 3}, {3, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9},
};

namespace {

// The values used when a Windows code has no entry in the maps above.
constexpr std::int32_t kUnknownLogonType = 13;
constexpr std::int32_t kUnknownState = 10;

// A counted text up to its first null character, never past its length.
std::string CountedText(const LSA_UNICODE_STRING& text) {
    if (text.Buffer == nullptr) return {};
    std::u16string wide;
    // Length counts bytes, so halving it gives UTF-16 units; for example, Length 10 allows at most
    // 5 characters.
    for (std::size_t i = 0; i < text.Length / 2u && text.Buffer[i] != 0; ++i)
        wide.push_back(text.Buffer[i]);
    return WideToUtf8(wide);
}

// A fixed array up to its first null character, never past its size.
template <std::size_t N>
std::string ArrayText(const WCHAR (&text)[N]) {
    std::u16string wide;
    for (std::size_t i = 0; i < N && text[i] != 0; ++i) wide.push_back(text[i]);
    return WideToUtf8(wide);
}

// FILETIME counts 100-nanosecond steps from 1601; dividing by 10,000,000 gives seconds, and
// subtracting 11644473600 moves the base to 1970. For example, 116444736000000000 becomes 0. A
// zero time means no time was recorded and gives -1.
std::int64_t UnixSeconds(std::uint64_t fileTime) {
    if (fileTime == 0) return -1;
    return static_cast<std::int64_t>(fileTime / 10000000ull) - 11644473600LL;
}

// Frees an LSA-returned block on scope exit; a null buffer is left alone.
struct LsaBuffer {
    LPVOID buffer = nullptr;
    ~LsaBuffer() {
        if (buffer != nullptr) LsaFreeReturnBuffer(buffer);
    }
};

// free must be non-null whenever buffer is non-null; GetTerminalSessions checks WTSFreeMemory
// before it builds either guard.
struct WtsBuffer {
    Framework::WinUtils::PFN_WTSFreeMemory free = nullptr;
    LPVOID buffer = nullptr;
    ~WtsBuffer() {
        if (buffer != nullptr) free(buffer);
    }
};

}  // namespace

std::list<LogonSessionInfo> WinLogonOps::GetLogonSessions() {
    ULONG count = 0;
    PLUID luids = nullptr;
    const NTSTATUS status = LsaEnumerateLogonSessions(&count, &luids);
    // Guarded before the status check, so anything returned alongside a failure is still freed
    // when the throw unwinds.
    LsaBuffer list{luids};
    if (status != STATUS_SUCCESS) {
        throw std::runtime_error("Enumerating logon sessions failed. Error Code: " +
                                 std::to_string(static_cast<std::int32_t>(status)));
    }
    std::list<LogonSessionInfo> sessions;
    for (ULONG i = 0; i < count; ++i) {
        PSECURITY_LOGON_SESSION_DATA data = nullptr;
        const NTSTATUS result = LsaGetLogonSessionData(&luids[i], &data);
        LsaBuffer guard{data};
        // A session that ends between enumeration and this query, or that cannot be read, is
        // dropped rather than failing the whole list.
        if (result != STATUS_SUCCESS || data == nullptr) continue;
        LogonSessionInfo session;
        char id[32];
        // The LUID becomes two 8-digit hex halves; for example, High 0 and Low 0x3e7 give
        // "00000000:000003e7". The 32-byte buffer holds the 17 characters and the terminator.
        std::snprintf(id, sizeof id, "%08x:%08x", static_cast<unsigned>(data->LogonId.HighPart),
                      static_cast<unsigned>(data->LogonId.LowPart));
        session.logonId = id;
        if (data->Sid != nullptr) {
            try {
                session.user.sid = WideToUtf8(Framework::WinUtils::SidToString(data->Sid));
            } catch (const std::exception&) {
                // A SID that cannot be converted leaves the field empty instead of aborting the
                // listing.
                session.user.sid.clear();
            }
        }
        session.user.userName = CountedText(data->UserName);
        session.user.domain = CountedText(data->LogonDomain);
        // No name at all: the account of the session's SID fills it, when it resolves.
        if (data->UserName.Buffer == nullptr && data->LogonDomain.Buffer == nullptr &&
            data->Sid != nullptr) {
            try {
                std::u16string domain;
                std::u16string user;
                // If this lookup throws, the catch below leaves both names as the empty strings
                // CountedText gave for the null buffers.
                Framework::WinUtils::SidToAccountName(data->Sid, domain, user);
                session.user.userName = WideToUtf8(user);
                session.user.domain = WideToUtf8(domain);
            } catch (const std::exception&) {
            }
        }
        const auto type = LogonTypeRemap.find(data->LogonType);
        // Any Windows type missing from LogonTypeRemap is reported as 13.
        session.logonType = type == LogonTypeRemap.end() ? kUnknownLogonType : type->second;
        session.logonTime = UnixSeconds(static_cast<std::uint64_t>(data->LogonTime.QuadPart));
        session.sessionId = data->Session;
        sessions.push_back(std::move(session));
    }
    return sessions;
}

std::list<TerminalSessionInfo> WinLogonOps::GetTerminalSessions() {
    std::list<TerminalSessionInfo> sessions;
    // If any of the three functions could not be bound, terminal sessions are reported as none
    // rather than as an error.
    if (m_wtsApi.WTSEnumerateSessionsW == nullptr ||
        m_wtsApi.WTSQuerySessionInformationW == nullptr || m_wtsApi.WTSFreeMemory == nullptr)
        return sessions;
    WTS_SESSION_INFOW* infos = nullptr;
    DWORD count = 0;
    // The arguments 0 and 1 are the reserved value and the version the call expects.
    if (!m_wtsApi.WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &infos, &count)) {
        throw std::runtime_error("Failed to fetch terminal sessions. Error Code: " +
                                 std::to_string(GetLastError()));
    }
    // Guarded only after success, since the list is owned by the caller only then.
    WtsBuffer list{m_wtsApi.WTSFreeMemory, infos};
    for (DWORD i = 0; infos != nullptr && i < count; ++i) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (!m_wtsApi.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, infos[i].SessionId,
                                                  WTSSessionInfo, &buffer, &bytes) ||
            buffer == nullptr)
            continue;
        WtsBuffer guard{m_wtsApi.WTSFreeMemory, buffer};
        // A block shorter than WTSINFOW would be read past its end, so such a session is skipped;
        // the guard above still frees it.
        if (bytes < sizeof(WTSINFOW)) continue;
        const auto* info = reinterpret_cast<const WTSINFOW*>(buffer);
        TerminalSessionInfo session;
        session.sessionId = infos[i].SessionId;
        session.user.userName = ArrayText(info->UserName);
        session.user.domain = ArrayText(info->Domain);
        const auto state = TerminalStateRemap.find(static_cast<std::int32_t>(infos[i].State));
        session.state = state == TerminalStateRemap.end() ? kUnknownState : state->second;
        if (infos[i].pWinStationName != nullptr)
            session.windowStationName = WideToUtf8(std::u16string(infos[i].pWinStationName));
        session.logonTime = UnixSeconds(static_cast<std::uint64_t>(info->LogonTime.QuadPart));
        sessions.push_back(std::move(session));
    }
    return sessions;
}

std::unique_ptr<WinLogonOps> MakeWinLogonOps() {
    Framework::WinUtils::WtsApiTable table;
    Framework::WinUtils::LoadWtsApi(table);
    // The table is copied into the object, so its null entries decide which features
    // GetTerminalSessions offers.
    return std::make_unique<WinLogonOps>(table);
}

std::shared_ptr<Framework::HostLogon::ILogonOpsInterface> MakeLogonOps() {
    return MakeWinLogonOps();
}

}  // namespace Framework::HostLogonWin
