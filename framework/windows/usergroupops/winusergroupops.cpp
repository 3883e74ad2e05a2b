/*
 * Lists local user accounts and local groups through the network-management functions, always
 * against the local machine. GetLocalUsers pages through normal accounts by name, fetches level-4
 * details for each and adds its local groups. GetLocalGroups pages through the groups together
 * with their comments. Each system-allocated buffer sits in a NetApiBufferGuard, so it is freed on
 * every exit, including throws. Both enumerations carry a resume handle from page to page, grow
 * the preferred buffer size in steps when the system reports it too small, and stop at the
 * caller's limit, where 0 means no limit.
 */
#include "framework/windows/usergroupops/winusergroupops.h"

#include <ctime>
#include <stdexcept>
#include <string>

#include "framework/windows/winutils/winutils.h"

namespace Framework::HostUserGroupWin {

using namespace WinApi;
using Framework::HostUserGroup::LocalGroupInfo;
using Framework::HostUserGroup::LocalUserInfo;
using Framework::WinUtils::WideToUtf8;

namespace {

// Preferred buffer size in bytes for the first page, and also the amount it grows by after each
// NERR_BufTooSmall.
constexpr DWORD kBatchStep = 1024;

std::string Text(LPCWSTR text) {
    // Null fields from the system become empty strings.
    return text == nullptr ? std::string() : WideToUtf8(std::u16string(text));
}

// Any privilege level other than guest, user or admin maps to the Other code.
std::int32_t PrivilegeCode(DWORD priv) {
    switch (priv) {
        case USER_PRIV_GUEST:
            return Framework::HostUserGroup::kPrivilegeGuest;
        case USER_PRIV_USER:
            return Framework::HostUserGroup::kPrivilegeUser;
        case USER_PRIV_ADMIN:
            return Framework::HostUserGroup::kPrivilegeAdmin;
        default:
            return Framework::HostUserGroup::kPrivilegeOther;
    }
}

void FillUser(const USER_INFO_4& info, LocalUserInfo& user) {
    user.fullName = Text(info.usri4_full_name);
    user.comment = Text(info.usri4_comment);
    user.profilePath = Text(info.usri4_profile);
    user.homeDirectory = Text(info.usri4_home_dir);
    user.homeDirectoryDrive = Text(info.usri4_home_dir_drive);
    // A SID that cannot be converted leaves sid empty instead of failing the whole user.
    try {
        if (info.usri4_user_sid != nullptr)
            user.sid = WideToUtf8(Framework::WinUtils::SidToString(info.usri4_user_sid));
    } catch (const std::exception&) {
        user.sid.clear();
    }
    user.primaryGroupId = std::to_string(info.usri4_primary_group_id);
    user.logonServer = Text(info.usri4_logon_server);
    // Password age is in seconds, and a zero age leaves both fields unset. For example, age 86400
    // read at time T gives passwordLastSet T - 86400, one day earlier.
    if (info.usri4_password_age != 0) {
        user.passwordAge = info.usri4_password_age;
        user.passwordLastSet = static_cast<std::int64_t>(std::time(nullptr)) - user.passwordAge;
    }
    user.privilege = PrivilegeCode(info.usri4_priv);
    user.accountDisabled = (info.usri4_flags & UF_ACCOUNTDISABLE) != 0;
    user.lockedOut = (info.usri4_flags & UF_LOCKOUT) != 0;
    user.passwordNotRequired = (info.usri4_flags & UF_PASSWD_NOTREQD) != 0;
    user.passwordCantChange = (info.usri4_flags & UF_PASSWD_CANT_CHANGE) != 0;
    user.passwordNeverExpires = (info.usri4_flags & UF_DONT_EXPIRE_PASSWD) != 0;
    user.passwordExpired = (info.usri4_flags & UF_PASSWORD_EXPIRED) != 0;
    // Taken from the structure's own password-expired field, not from the flag bit above, so the
    // two can differ.
    user.mustChangePassword = info.usri4_password_expired != 0;
    user.logonScriptPath = Text(info.usri4_script_path);
    // A zero leaves the field unset, so it stays distinct from a real time.
    if (info.usri4_last_logon != 0) user.lastLogon = info.usri4_last_logon;
    if (info.usri4_last_logoff != 0) user.lastLogoff = info.usri4_last_logoff;
    if (info.usri4_acct_expires != 0) user.accountExpires = info.usri4_acct_expires;
    user.badPasswordCount = info.usri4_bad_pw_count;
    user.numberOfLogons = info.usri4_num_logons;
    user.countryCode = info.usri4_country_code;
    user.codePage = info.usri4_code_page;
}

}  // namespace

std::list<LocalUserInfo> WinUserGroupOps::GetLocalUsers(std::uint32_t maxUsers,
                                                        std::int32_t maxGroupsPerUser) {
    std::list<LocalUserInfo> users;
    DWORD preferred = kBatchStep;
    DWORD resume = 0;
    // A maxUsers of 0 means no limit. Each pass fetches one page, and resume carries the position
    // into the next call.
    while (maxUsers == 0 || users.size() < maxUsers) {
        NetApiBufferGuard buffer;
        DWORD read = 0;
        DWORD total = 0;
        NET_API_STATUS status = NERR_Success;
        // Grows the preferred size until the call stops reporting a small buffer; Put frees any
        // earlier result before each retry. For example, two NERR_BufTooSmall replies leave
        // preferred at 3072 for this page and the later ones.
        for (;;) {
            status = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, buffer.Put(), preferred, &read,
                                 &total, &resume);
            if (status != NERR_BufTooSmall) break;
            preferred += kBatchStep;
        }
        // ERROR_MORE_DATA means this page is valid and more pages remain.
        if (status != NERR_Success && status != ERROR_MORE_DATA) {
            throw std::runtime_error("Failed to fetch local users. Error Code: " +
                                     std::to_string(status));
        }
        const auto* names = reinterpret_cast<const USER_INFO_0*>(buffer.Get());
        for (DWORD i = 0; names != nullptr && i < read; ++i) {
            // The limit is checked for each user, so a page can be cut part-way; the outer loop
            // condition then ends the paging.
            if (maxUsers != 0 && users.size() >= maxUsers) break;
            NetApiBufferGuard details;
            // A user whose level-4 details cannot be read is skipped rather than reported as an
            // error.
            if (NetUserGetInfo(nullptr, names[i].usri0_name, 4, details.Put()) != NERR_Success ||
                details.Get() == nullptr)
                continue;
            LocalUserInfo user;
            user.name = Text(names[i].usri0_name);
            FillUser(*reinterpret_cast<const USER_INFO_4*>(details.Get()), user);
            try {
                // The enumerated name itself: the account's own, even where its UTF-8 form
                // would name another account or none.
                user.groups = LocalGroupsOf(names[i].usri0_name, maxGroupsPerUser);
            } catch (const std::exception&) {
                // If the groups cannot be read, the user is still listed, with no groups.
                user.groups.clear();
            }
            users.push_back(std::move(user));
        }
        // NERR_Success marks the last page.
        if (status == NERR_Success) break;
    }
    return users;
}

std::list<std::string> WinUserGroupOps::GetUserLocalGroups(std::int32_t maxGroups,
                                                           const LocalUserInfo& user) {
    // The stored UTF-8 name is converted back to UTF-16 for the lookup.
    const std::u16string name = Framework::WinUtils::Utf8ToWide(user.name);
    return LocalGroupsOf(name.c_str(), maxGroups);
}

std::list<std::string> WinUserGroupOps::LocalGroupsOf(LPCWSTR name, std::int32_t maxGroups) {
    NetApiBufferGuard buffer;
    DWORD read = 0;
    DWORD total = 0;
    // MAX_PREFERRED_LENGTH returns every group in one buffer, so no paging is needed. Flags 0 asks
    // for direct memberships only.
    const NET_API_STATUS status = NetUserGetLocalGroups(nullptr, name, 0, 0, buffer.Put(),
                                                        MAX_PREFERRED_LENGTH, &read, &total);
    if (status != NERR_Success) {
        throw std::runtime_error("Failed to fetch local groups for the local user. Error Code : " +
                                 std::to_string(status));
    }
    std::list<std::string> groups;
    const auto* entries = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer.Get());
    for (DWORD i = 0; entries != nullptr && i < read; ++i) {
        // A maxGroups of 0 or below means no limit. For example, maxGroups 2 with three groups
        // returns the first two.
        if (maxGroups > 0 && groups.size() >= static_cast<std::size_t>(maxGroups)) break;
        groups.push_back(Text(entries[i].lgrui0_name));
    }
    return groups;
}

std::list<LocalGroupInfo> WinUserGroupOps::GetLocalGroups(std::uint32_t maxGroups) {
    std::list<LocalGroupInfo> groups;
    DWORD preferred = kBatchStep;
    ULONG_PTR resume = 0;
    // Pages the same way as GetLocalUsers, with the pointer-sized resume handle that
    // NetLocalGroupEnum takes.
    while (maxGroups == 0 || groups.size() < maxGroups) {
        NetApiBufferGuard buffer;
        DWORD read = 0;
        DWORD total = 0;
        NET_API_STATUS status = NERR_Success;
        for (;;) {
            status = NetLocalGroupEnum(nullptr, 1, buffer.Put(), preferred, &read, &total, &resume);
            if (status != NERR_BufTooSmall) break;
            preferred += kBatchStep;
        }
        if (status != NERR_Success && status != ERROR_MORE_DATA) {
            throw std::runtime_error("Failed to fetch local groups. Error Code: " +
                                     std::to_string(status));
        }
        const auto* entries = reinterpret_cast<const LOCALGROUP_INFO_1*>(buffer.Get());
        for (DWORD i = 0; entries != nullptr && i < read; ++i) {
            if (maxGroups != 0 && groups.size() >= maxGroups) break;
            // Each group keeps its name and comment; a null comment becomes an empty string.
            groups.push_back({Text(entries[i].lgrpi1_name), Text(entries[i].lgrpi1_comment)});
        }
        if (status == NERR_Success) break;
    }
    return groups;
}

// Each call returns a new instance with no shared state.
std::shared_ptr<Framework::HostUserGroup::IUserGroupOpsInterface> MakeUserGroupOps() {
    return std::make_shared<WinUserGroupOps>();
}

}  // namespace Framework::HostUserGroupWin
