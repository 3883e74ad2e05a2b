#include "winapi/security.h"

#include <Poco/MD5Engine.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "winapi/faults.h"
#include "winapi/filecalls.h"
#include "winapi/files.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// The six authority bytes are read big-endian. Example: {0,0,0,0,0,5} gives 5.
std::uint64_t Authority(const SID* sid) {
    std::uint64_t value = 0;
    for (BYTE b : sid->IdentifierAuthority.Value) value = (value << 8) | b;
    return value;
}

// Built once and cached: the first 24 hex digits of /etc/machine-id become three 32-bit words.
// Otherwise the first 12 bytes of an MD5 of the host name are used. Either way the words are
// written in decimal, joined by '-'.
std::string MachineWords() {
    // Never destroyed: a thread may ask while the process exits.
    static const std::string* words = new std::string([] {
        std::uint32_t w[3] = {};
        std::ifstream in("/etc/machine-id");
        std::string id;
        std::getline(in, id);
        // Shorter or non-hex ids use the host-name fallback. stoul cannot fail on eight checked
        // hex digits.
        bool ok = id.size() >= 24 && std::all_of(id.begin(), id.begin() + 24, ::isxdigit);
        if (ok) {
            for (int i = 0; i < 3; ++i)
                w[i] = static_cast<std::uint32_t>(std::stoul(id.substr(i * 8, 8), nullptr, 16));
        } else {
            char host[256] = {};
            ::gethostname(host, sizeof host - 1);
            Poco::MD5Engine md5;
            md5.update(std::string(host));
            const auto& d = md5.digest();
            for (int i = 0; i < 3; ++i) {
                w[i] = (std::uint32_t{d[i * 4]} << 24) | (std::uint32_t{d[i * 4 + 1]} << 16) |
                       (std::uint32_t{d[i * 4 + 2]} << 8) | d[i * 4 + 3];
            }
        }
        return std::to_string(w[0]) + "-" + std::to_string(w[1]) + "-" + std::to_string(w[2]);
    }());
    return *words;
}

std::string MachinePrefix() {
    return "S-1-5-21-" + MachineWords() + "-";
}

// RID = 1000 + id, modulo 2^32: the highest ids (4294967294, the usual "nobody" of network
// file systems) take the RIDs below 1000, so every 32-bit id has a RID and back.
std::uint32_t RidOfId(std::uint32_t id) {
    return static_cast<std::uint32_t>(std::uint64_t{id} + 1000);
}

// The inverse of RidOfId. Example: RID 998 gives 998 + 2^32 - 1000 = 4294967294, and RID 2000
// gives 1000.
std::uint32_t IdOfRid(std::uint32_t rid) {
    return static_cast<std::uint32_t>(std::uint64_t{rid} + 0x100000000ull - 1000);
}

struct WellKnown {
    const char* sid;
    const char* name;
    const char* domain;
    SID_NAME_USE use;
};

// Matched by exact text. SidToText always writes "S-" and decimal authorities below 2^32, so SIDs
// converted from binary match these entries.
constexpr WellKnown kWellKnown[] = {
    {"S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
    {"S-1-3-0", "CREATOR OWNER", "", SidTypeWellKnownGroup},
    {"S-1-5-11", "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
    {"S-1-5-32-545", "Users", "BUILTIN", SidTypeAlias},
};

// The buffer has a fixed size. An entry that does not fit, or a uid with no entry, yields nullopt.
std::optional<std::string> UserName(uid_t uid) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
        return std::nullopt;
    return std::string(pw.pw_name);
}

std::optional<std::string> GroupName(gid_t gid) {
    struct group gr {};
    struct group* result = nullptr;
    std::vector<char> buffer(65536);
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
        return std::nullopt;
    return std::string(gr.gr_name);
}

// Well-known SIDs come first. Otherwise the text must be the machine prefix followed by a decimal
// RID of at most 10 digits.
bool LookupText(const std::string& text, std::string& name, std::string& domain,
                SID_NAME_USE& use) {
    for (const auto& w : kWellKnown) {
        if (text == w.sid) {
            name = w.name;
            domain = w.domain;
            use = w.use;
            return true;
        }
    }
    const std::string prefix = MachinePrefix();
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string ridText = text.substr(prefix.size());
    if (ridText.empty() || ridText.size() > 10 ||
        !std::all_of(ridText.begin(), ridText.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    const unsigned long long rid = std::stoull(ridText);
    // Ten digits can exceed 32 bits, for example 9999999999, so the range is checked after
    // parsing.
    if (rid > 0xFFFFFFFFull) return false;
    const std::uint32_t id = IdOfRid(static_cast<std::uint32_t>(rid));
    // Id 0 is rejected because uid 0 and gid 0 map to well-known SIDs, so prefix plus RID 1000 is
    // never produced for them. Users are tried before groups, so an id that is both resolves to
    // the user name.
    if (id != 0) {
        if (auto user = UserName(id)) {
            name = *user;
            use = SidTypeUser;
        } else if (auto group = GroupName(id)) {
            name = *group;
            use = SidTypeAlias;
        } else {
            return false;
        }
        domain = MachineDomainName();
        return true;
    }
    return false;
}

HLOCAL CopyToLocal(const std::vector<BYTE>& bytes) {
    HLOCAL memory = LocalAlloc(LMEM_FIXED, bytes.size());
    if (memory != nullptr) std::memcpy(memory, bytes.data(), bytes.size());
    return memory;
}

}  // namespace

// Host name up to its first dot, at most 15 characters, upper-cased. Example: "devbox.lan" gives
// "DEVBOX".
std::string MachineDomainName() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string name(host);
    name = name.substr(0, name.find('.'));
    if (name.size() > 15) name.resize(15);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

// Example: uid 1000 gives the machine prefix followed by "2000".
std::string SidTextForUid(std::uint32_t uid) {
    return uid == 0 ? "S-1-5-18" : MachinePrefix() + std::to_string(RidOfId(uid));
}

std::string SidTextForGid(std::uint32_t gid) {
    return gid == 0 ? "S-1-5-32-544" : MachinePrefix() + std::to_string(RidOfId(gid));
}

// Authorities of 2^32 and above are written as 0x plus 12 hex digits, and smaller ones in decimal.
// Sub-authorities are read with memcpy at offset 8 + 4i in host byte order.
std::string SidToText(const SID* sid) {
    std::string text = "S-" + std::to_string(sid->Revision) + "-";
    const std::uint64_t authority = Authority(sid);
    if (authority >= (std::uint64_t{1} << 32)) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_string(authority);
    }
    for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) {
        DWORD sub;
        std::memcpy(&sub, reinterpret_cast<const BYTE*>(sid) + 8 + i * 4, 4);
        text += "-" + std::to_string(sub);
    }
    return text;
}

// The 's' may be lower case. The text after "S-" is split at each '-'. The first part is the
// revision and must be "1", the second is the authority, and the rest are at most
// SID_MAX_SUB_AUTHORITIES sub-authorities.
std::optional<std::vector<BYTE>> SidFromText(std::string_view text) {
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-')
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 2;
    while (true) {
        const auto dash = text.find('-', start);
        parts.emplace_back(text.substr(
            start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() < 2 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES || parts[0] != "1")
        return std::nullopt;
    // Rejects empty parts, such as those from "--", and any non-digit character. errno catches
    // strtoull overflow, and max caps the value: 48 bits for the authority, 32 for a
    // sub-authority.
    auto number = [](const std::string& s, int base, std::uint64_t max, std::uint64_t& out) {
        if (s.empty() || s.size() > 20) return false;
        for (char c : s) {
            if (base == 10 ? !std::isdigit(static_cast<unsigned char>(c))
                           : !std::isxdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        errno = 0;
        out = std::strtoull(s.c_str(), nullptr, base);
        return errno == 0 && out <= max;
    };
    std::uint64_t authority = 0;
    const std::string& a = parts[1];
    const bool hex = a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X');
    if (!number(hex ? a.substr(2) : a, hex ? 16 : 10, 0xFFFFFFFFFFFFull, authority))
        return std::nullopt;
    // Layout: revision byte, count byte, six authority bytes big-endian, then each sub-authority
    // in host order. Example: "S-1-5-18" gives 12 bytes, 01 01 00 00 00 00 00 05 and then 18 as a
    // DWORD.
    std::vector<BYTE> bytes(8 + 4 * (parts.size() - 2));
    bytes[0] = 1;
    bytes[1] = static_cast<BYTE>(parts.size() - 2);
    for (int i = 0; i < 6; ++i) bytes[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    for (std::size_t i = 2; i < parts.size(); ++i) {
        std::uint64_t sub = 0;
        if (!number(parts[i], 10, 0xFFFFFFFFull, sub)) return std::nullopt;
        const auto value = static_cast<DWORD>(sub);
        std::memcpy(&bytes[8 + 4 * (i - 2)], &value, 4);
    }
    return bytes;
}

// Only the revision and the sub-authority count are checked. GetLengthSid and every exported
// function here rely on this check.
BOOL IsValidSid(PSID pSid) {
    const auto* sid = static_cast<const SID*>(pSid);
    return sid != nullptr && sid->Revision == 1 &&
           sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID pSid) {
    if (!IsValidSid(pSid)) return 0;
    return 8 + 4 * static_cast<const SID*>(pSid)->SubAuthorityCount;
}

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    if (StringSid == nullptr || !IsValidSid(Sid)) {
        // A null pointer is reported as an invalid parameter. Only a non-null SID with a bad
        // revision or count gives ERROR_INVALID_SID.
        SetLastError(Sid == nullptr || StringSid == nullptr ? ERROR_INVALID_PARAMETER
                                                            : ERROR_INVALID_SID);
        return FALSE;
    }
    const std::string text = SidToText(static_cast<const SID*>(Sid));
    // Faults::Fail is consulted with the SID text before any allocation, and when it answers true
    // the call returns FALSE.
    if (Faults::Fail("ConvertSidToStringSidW", text)) return FALSE;
    const std::u16string wide = Utf8To16(text);
    auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (wide.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return FALSE;
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = u'\0';
    *StringSid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    if (StringSid == nullptr || Sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string text = Utf16To8(StringSid);
    if (Faults::Fail("ConvertStringSidToSidW", text)) return FALSE;
    auto bytes = SidFromText(text);
    if (!bytes) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    HLOCAL memory = CopyToLocal(*bytes);
    if (memory == nullptr) return FALSE;
    *Sid = memory;
    return TRUE;
}

// Names are resolved only for the local machine. The name and domain buffers follow the Windows
// size protocol.
BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, DWORD* cchName,
                       LPWSTR ReferencedDomainName, DWORD* cchReferencedDomainName,
                       SID_NAME_USE* peUse) {
    if (!IsValidSid(Sid) || cchName == nullptr || cchReferencedDomainName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpSystemName != nullptr && *lpSystemName != u'\0') {
        // Only the local computer is known.
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::string text = SidToText(static_cast<const SID*>(Sid));
    if (Faults::Fail("LookupAccountSidW", text)) return FALSE;
    std::string name, domain;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupText(text, name, domain, use)) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::u16string wideName = Utf8To16(name);
    const std::u16string wideDomain = Utf8To16(domain);
    // Each count must exceed the text length to leave room for the NUL. On failure both counts
    // receive the full size, terminator included. On success they receive the lengths without it.
    if (Name == nullptr || ReferencedDomainName == nullptr || *cchName <= wideName.size() ||
        *cchReferencedDomainName <= wideDomain.size()) {
        *cchName = static_cast<DWORD>(wideName.size() + 1);
        *cchReferencedDomainName = static_cast<DWORD>(wideDomain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(wideName.begin(), wideName.end(), Name);
    Name[wideName.size()] = u'\0';
    std::copy(wideDomain.begin(), wideDomain.end(), ReferencedDomainName);
    ReferencedDomainName[wideDomain.size()] = u'\0';
    *cchName = static_cast<DWORD>(wideName.size());
    *cchReferencedDomainName = static_cast<DWORD>(wideDomain.size());
    if (peUse != nullptr) *peUse = use;
    return TRUE;
}

// Unlike the other calls, errors are returned rather than set as the last error. Only file handles
// are supported.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, DWORD SecurityInfo,
                      PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                      PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
    auto file = LookupHandleAs<FileObject>(handle);
    if (!file) return ERROR_INVALID_HANDLE;
    if (ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    if (auto error = Faults::Check("GetSecurityInfo", file->openedAs)) return *error;
    struct stat st {};
    if (Answered(::fstat(file->fd, &st)) != 0) return ErrorFromErrno(errno);
    // Owner and group SIDs come from the file's uid and gid, so uid 0 reports SYSTEM and gid 0
    // reports Administrators.
    const auto owner = SidFromText(SidTextForUid(st.st_uid));
    const auto group = SidFromText(SidTextForGid(st.st_gid));
    if (!owner || !group) return ERROR_INVALID_SID;
    // The descriptor is one block: owner SID, then group SID.
    std::vector<BYTE> block(*owner);
    block.insert(block.end(), group->begin(), group->end());
    auto* descriptor = static_cast<BYTE*>(CopyToLocal(block));
    if (descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // The owner and group pointers point into the single block, so they stay valid exactly as long
    // as the descriptor does.
    if (ppsidOwner != nullptr)
        *ppsidOwner = (SecurityInfo & OWNER_SECURITY_INFORMATION) ? descriptor : nullptr;
    if (ppsidGroup != nullptr) {
        *ppsidGroup =
            (SecurityInfo & GROUP_SECURITY_INFORMATION) ? descriptor + owner->size() : nullptr;
    }
    // No DACL: everyone has access, as the mode bits are not translated.
    if (ppDacl != nullptr) *ppDacl = nullptr;
    if (ppSacl != nullptr) *ppSacl = nullptr;
    // Without a descriptor pointer the caller could never free the block. It is freed at once, and
    // the owner and group pointers into it are cleared.
    if (ppSecurityDescriptor != nullptr) {
        *ppSecurityDescriptor = descriptor;
    } else {
        LocalFree(descriptor);
        if (ppsidOwner != nullptr) *ppsidOwner = nullptr;
        if (ppsidGroup != nullptr) *ppsidGroup = nullptr;
    }
    return ERROR_SUCCESS;
}

}  // namespace WinApi
