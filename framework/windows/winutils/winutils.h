#pragma once

// Helpers on the UTF-8 / UTF-16 boundary of the Windows classes: text
// conversion, SIDs and their accounts, environment expansion.

#include <string>

#include "framework/platform/userinfo.h"
#include "winapi/security.h"

namespace Framework::WinUtils {

// The account record as the Windows calls deliver it; UserInfoToUtf8 turns it
// into the Framework::Platfrom::UserInfo that crosses the platform interfaces.
struct WideUserInfo {
    std::u16string userName;
    std::u16string domain;
    std::u16string sid;
};

// Owns a SID allocated by the system; releases it with LocalFree.
class SidHolder {
public:
    SidHolder() = default;
    ~SidHolder() { reset(); }
    SidHolder(const SidHolder&) = delete;
    SidHolder& operator=(const SidHolder&) = delete;

    void reset(WinApi::PSID sid = nullptr) {
        if (m_sid != nullptr) WinApi::LocalFree(m_sid);
        m_sid = sid;
    }
    WinApi::PSID get() const { return m_sid; }

private:
    WinApi::PSID m_sid = nullptr;
};

std::u16string Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::u16string& text);

void SidToAccountName(WinApi::PSID sid, std::u16string& domain, std::u16string& userName);
std::u16string SidToString(WinApi::PSID sid);
void StringToSid(const std::u16string& text, SidHolder& holder);

// The account of a SID text: false when the text is no SID; a failed lookup leaves both
// names empty.
bool AccountOfSidText(const std::u16string& sidText, std::u16string& userName,
                      std::u16string& domain);

WideUserInfo BuildUserInfo(WinApi::PSID sid);
Framework::Platfrom::UserInfo UserInfoToUtf8(WideUserInfo&& info);

std::u16string ExpandEnvironmentString(const std::u16string& text);

// The text without leading and trailing white space.
std::u16string TrimWhiteSpace(const std::u16string& text);

}  // namespace Framework::WinUtils
