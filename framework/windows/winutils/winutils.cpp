/*
 * Converts text between UTF-8 and UTF-16 through the Win32 code-page calls, turns SIDs into
 * strings and account names and back, expands environment variables and trims white space. Failed
 * conversions give empty strings, while the SID and expansion helpers throw std::runtime_error
 * carrying the last error code. BuildUserInfo and AccountOfSidText catch those throws, so a SID
 * yields whichever parts could be read.
 */
#include "framework/windows/winutils/winutils.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include "winapi/stringapi.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace Framework::WinUtils {

namespace {

// The Win32 error code as unsigned decimal, appended to each exception message.
std::string Code(DWORD code) {
    return std::to_string(code);
}

}  // namespace

std::u16string Utf8ToWide(const std::string& text) {
    if (text.empty()) return {};
    // Lengths beyond what the call's int counts can carry go through the layer directly.
    if (text.size() > INT_MAX / 2) return WinApi::Utf8To16(text);
    // Each UTF-8 byte gives at most one UTF-16 unit, so twice the byte count is always room
    // enough; the guard above keeps that count within the int the call takes.
    std::vector<WCHAR> buffer(text.size() * 2);
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      buffer.data(), static_cast<int>(buffer.size()));
    // A failed conversion returns an empty string rather than throwing.
    if (n <= 0) return {};
    return std::u16string(buffer.data(), static_cast<std::size_t>(n));
}

std::string WideToUtf8(const std::u16string& text) {
    if (text.empty()) return {};
    if (text.size() > INT_MAX / 4) return WinApi::Utf16To8(text);
    // Each UTF-16 unit gives at most three UTF-8 bytes, so four per unit is room enough, and the
    // guard keeps the buffer size within int.
    std::vector<char> buffer(text.size() * 4);
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), buffer.data(),
                            static_cast<int>(buffer.size()), nullptr, nullptr);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

void SidToAccountName(PSID sid, std::u16string& domain, std::u16string& userName) {
    // Fixed 256-character buffers: a longer name or domain makes the lookup fail, and the function
    // throws without touching domain or userName.
    WCHAR name[256] = {};
    WCHAR domainName[256] = {};
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domainName, &domainSize, &use)) {
        throw std::runtime_error(
            "Failed to fetch process owner. Failed to fetch token user SID to name. Code: " +
            Code(GetLastError()));
    }
    domain = domainName;
    userName = name;
}

std::u16string SidToString(PSID sid) {
    // A null SID gives an empty string without calling the system.
    if (sid == nullptr) return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        throw std::runtime_error("Failed to conver SID to string. Code: " + Code(GetLastError()));
    }
    std::u16string result(text);
    // The system allocated the text; it is copied into result before being freed.
    LocalFree(text);
    return result;
}

void StringToSid(const std::u16string& text, SidHolder& holder) {
    // Emptied first, so the holder is empty when the conversion throws.
    holder.reset();
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) {
        throw std::runtime_error("Failed to convert string to SID. Code: " + Code(GetLastError()));
    }
    holder.reset(sid);
}

WideUserInfo BuildUserInfo(PSID sid) {
    // Each part is read on its own: a failed conversion or lookup leaves only that field empty and
    // does not stop the other.
    WideUserInfo info;
    try {
        info.sid = SidToString(sid);
    } catch (const std::exception&) {
    }
    try {
        std::u16string domain, userName;
        SidToAccountName(sid, domain, userName);
        info.domain = std::move(domain);
        info.userName = std::move(userName);
    } catch (const std::exception&) {
    }
    return info;
}

Framework::Platfrom::UserInfo UserInfoToUtf8(WideUserInfo&& info) {
    WideUserInfo taken = std::move(info);
    Framework::Platfrom::UserInfo result;
    result.userName = WideToUtf8(taken.userName);
    result.domain = WideToUtf8(taken.domain);
    result.sid = WideToUtf8(taken.sid);
    return result;
}

std::u16string ExpandEnvironmentString(const std::u16string& text) {
    if (text.find(u'%') == std::u16string::npos) return text;
    if (text.size() > 0x7FFF) throw std::runtime_error("Input string size is too big.");
    // Starts at five characters and grows by 1024 until the count the call reports, which includes
    // the terminating null, fits; e.g. an expansion to 40 characters reports 41, so the second
    // call, with 1029, succeeds. Output beyond 0x8000 characters throws.
    std::vector<WCHAR> buffer(5);
    for (;;) {
        const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()));
        if (needed == 0)
            throw std::runtime_error("Failed to expand environment string. Code: " +
                                     Code(GetLastError()));
        if (needed <= buffer.size()) break;
        if (buffer.size() + 1024 > 0x8000)
            throw std::runtime_error("Output string size is too big.");
        buffer.resize(buffer.size() + 1024);
    }
    buffer.back() = u'\0';
    return std::u16string(buffer.data());
}

std::u16string TrimWhiteSpace(const std::u16string& text) {
    auto isSpace = [](char16_t c) {
        return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    // E.g. u"  ab \n" gives begin 2 and end 4, hence u"ab"; text that is all white space gives an
    // empty string.
    return text.substr(begin, end - begin);
}

bool AccountOfSidText(const std::u16string& sidText, std::u16string& userName,
                      std::u16string& domain) {
    SidHolder sid;
    try {
        StringToSid(sidText, sid);
    } catch (const std::exception&) {
        return false;
    }
    try {
        SidToAccountName(sid.get(), domain, userName);
    } catch (const std::exception&) {
        // The lookup writes nothing when it throws, so these clears drop whatever the caller's
        // strings held before.
        userName.clear();
        domain.clear();
    }
    return true;
}

}  // namespace Framework::WinUtils
