#pragma once

// Network-management functions for the local computer's accounts: users from
// /etc/passwd (with /etc/shadow where readable), local groups from /etc/group.
// Buffers are one block each, released with NetApiBufferFree.

#include "winapi/base.h"
#include "winapi/security.h"

namespace WinApi {

using NET_API_STATUS = DWORD;
using LPBYTE = BYTE*;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_BufTooSmall = 2123;
constexpr NET_API_STATUS NERR_InvalidComputer = 2351;
constexpr NET_API_STATUS NERR_UserNotFound = 2221;

constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
constexpr DWORD FILTER_NORMAL_ACCOUNT = 0x0002;
constexpr DWORD TIMEQ_FOREVER = 0xFFFFFFFF;

constexpr DWORD USER_PRIV_GUEST = 0;
constexpr DWORD USER_PRIV_USER = 1;
constexpr DWORD USER_PRIV_ADMIN = 2;

constexpr DWORD UF_SCRIPT = 0x0001;
constexpr DWORD UF_ACCOUNTDISABLE = 0x0002;
constexpr DWORD UF_LOCKOUT = 0x0010;
constexpr DWORD UF_PASSWD_NOTREQD = 0x0020;
constexpr DWORD UF_PASSWD_CANT_CHANGE = 0x0040;
constexpr DWORD UF_NORMAL_ACCOUNT = 0x0200;
constexpr DWORD UF_DONT_EXPIRE_PASSWD = 0x10000;
constexpr DWORD UF_PASSWORD_EXPIRED = 0x800000;

struct USER_INFO_0 {
    LPWSTR usri0_name;
};

struct USER_INFO_4 {
    LPWSTR usri4_name;
    LPWSTR usri4_password;
    DWORD usri4_password_age;
    DWORD usri4_priv;
    LPWSTR usri4_home_dir;
    LPWSTR usri4_comment;
    DWORD usri4_flags;
    LPWSTR usri4_script_path;
    DWORD usri4_auth_flags;
    LPWSTR usri4_full_name;
    LPWSTR usri4_usr_comment;
    LPWSTR usri4_parms;
    LPWSTR usri4_workstations;
    DWORD usri4_last_logon;
    DWORD usri4_last_logoff;
    DWORD usri4_acct_expires;
    DWORD usri4_max_storage;
    DWORD usri4_units_per_week;
    LPBYTE usri4_logon_hours;
    DWORD usri4_bad_pw_count;
    DWORD usri4_num_logons;
    LPWSTR usri4_logon_server;
    DWORD usri4_country_code;
    DWORD usri4_code_page;
    PSID usri4_user_sid;
    DWORD usri4_primary_group_id;
    LPWSTR usri4_profile;
    LPWSTR usri4_home_dir_drive;
    DWORD usri4_password_expired;
};

struct LOCALGROUP_USERS_INFO_0 {
    LPWSTR lgrui0_name;
};

struct LOCALGROUP_INFO_1 {
    LPWSTR lgrpi1_name;
    LPWSTR lgrpi1_comment;
};

// Level 0 only. Entries are packed up to prefmaxlen bytes; ERROR_MORE_DATA when more
// remain (resume with *resume_handle), NERR_BufTooSmall when not one entry fits.
NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE* bufptr,
                           DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                           DWORD* resume_handle);
// Levels 0 and 4.
NET_API_STATUS NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr);
// Level 0: the groups that list the user, and the user's primary group, in file order.
NET_API_STATUS NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                     LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                                     DWORD* totalentries);
// Level 1, with the same packing rules as NetUserEnum.
NET_API_STATUS NetLocalGroupEnum(LPCWSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 DWORD* entriesread, DWORD* totalentries, ULONG_PTR* resumehandle);
NET_API_STATUS NetApiBufferFree(LPVOID Buffer);

}  // namespace WinApi
