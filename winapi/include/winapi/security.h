#pragma once

// SIDs, accounts and file owners. One uid/gid-to-SID scheme for the whole layer:
// uid 0 is S-1-5-18 (SYSTEM); any other uid u is
// S-1-5-21-<w1>-<w2>-<w3>-<1000+u>, the three words taken from /etc/machine-id
// (from the host name without one). gid 0 is S-1-5-32-544 (Administrators); any
// other gid g is the machine SID with the RID 1000+g. A RID resolves to the user
// of that uid first, else to the group of that gid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/base.h"
#include "winapi/handles.h"

namespace WinApi {

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
struct ACL;
using PACL = ACL*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];  // big-endian
};

// Variable length: SubAuthorityCount entries follow the authority.
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};

constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel
};

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;
constexpr DWORD SACL_SECURITY_INFORMATION = 0x8;

BOOL IsValidSid(PSID pSid);
DWORD GetLengthSid(PSID pSid);

// The text is allocated with LocalAlloc; release it with LocalFree.
BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
// The SID is allocated with LocalAlloc; release it with LocalFree.
BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);

BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, DWORD* cchName,
                       LPWSTR ReferencedDomainName, DWORD* cchReferencedDomainName,
                       SID_NAME_USE* peUse);

// Returns the error code itself (the last error is left alone). The owner and
// group point into the descriptor, which is released with LocalFree.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, DWORD SecurityInfo,
                      PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                      PSECURITY_DESCRIPTOR* ppSecurityDescriptor);

// The scheme above, for the layer's other areas (tokens, process owners, users).
std::string SidTextForUid(std::uint32_t uid);
std::string SidTextForGid(std::uint32_t gid);
// The binary SID of a text, or nothing when the text is no SID.
std::optional<std::vector<BYTE>> SidFromText(std::string_view text);
std::string SidToText(const SID* sid);
// The name accounts of this machine carry as their domain (the host name, upper case).
std::string MachineDomainName();

}  // namespace WinApi
