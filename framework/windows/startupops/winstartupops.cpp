/*
 * Collects programs that start at logon from two kinds of places: the Run and RunOnce registry
 * keys of the machine and of each loaded user hive, and the common and per-profile Startup
 * folders. Registry values and folder entries become StartupItemInfo records; machine-wide items
 * go to items, and per-user UserStartupItemInfo records, which add the owning user, go to
 * userItems. Shortcut files are resolved through COM by ResolveShellLink, so folder scanning
 * initializes COM first. Unreadable keys, folders and shortcuts are skipped rather than reported,
 * so both readers return whatever could be gathered.
 */
#include "framework/windows/startupops/winstartupops.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "framework/windows/ntpath/ntpath.h"
#include "framework/windows/registry/registryreaders.h"
#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comptr.h"
#include "framework/windows/wmi/comstartup.h"
#include "winapi/files.h"
#include "winapi/shell.h"

namespace Framework::HostStartupWin {

using namespace WinApi;
using Framework::HostStartup::StartupItemInfo;
using Framework::HostStartup::StartupItemsInfo;
using Framework::HostStartup::StartupLocationType;
using Framework::HostStartup::UserStartupItemInfo;
using Framework::WinUtils::ComPtr;
using Framework::WinUtils::RegistryValueData;
using Framework::WinUtils::WideToUtf8;

namespace {

// Key under which Run and RunOnce are read. The WOW6432Node variant names the machine's 32-bit
// keys in reports and is the path opened for users' 32-bit keys.
const std::u16string kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const std::u16string kCurrentVersion32 =
    u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion";
const std::u16string kProfileList = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Appended to a profile path; kOldStartup is the layout tried when this folder cannot be listed.
const std::u16string kRoamingStartup =
    u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
const std::u16string kOldStartup = u"\\Start Menu\\Programs\\Startup";

// std::map orders its keys, so Run is always read before RunOnce.
const std::map<std::u16string, StartupLocationType>& RunKeys() {
    static const std::map<std::u16string, StartupLocationType> keys = {
        {u"Run", Framework::HostStartup::kStartupRegistryRun},
        {u"RunOnce", Framework::HostStartup::kStartupRegistryRunOnce},
    };
    return keys;
}

// Folds case for ASCII A to Z only, which covers the ASCII suffixes passed here; an empty suffix
// matches any text.
bool EndsWithNoCase(const std::u16string& text, const std::u16string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char16_t a = text[text.size() - suffix.size() + i];
        char16_t b = suffix[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    return true;
}

// The text of a REG_SZ or REG_EXPAND_SZ value, expanded and trimmed. False for other types.
bool ValueText(const RegistryValueData& value, std::u16string& out) {
    std::u16string text;
    if (!Framework::WinUtils::RegistryValueText(value, text)) return false;
    // Trimming after conversion means a value made only of white space comes out empty, and
    // callers then skip it.
    out = Framework::WinUtils::TrimWhiteSpace(text);
    return true;
}

// Items of one Run or RunOnce key; a key that cannot be read gives none.
template <class Item, class Fill>
void ReadRunKey(HKEY root, const std::u16string& path, DWORD viewFlags,
                const std::u16string& location, StartupLocationType type,
                const Framework::HostFileWin::WinFileOps& fileOps, std::list<Item>& out,
                Fill fill) {
    std::map<std::u16string, RegistryValueData> values;
    // A read failure drops the whole key, not single values.
    try {
        Framework::WinUtils::ReadRegistryValues(root, path, viewFlags, values);
    } catch (const std::exception&) {
        return;
    }
    // Values arrive ordered by their map key, and values that are not text or are blank are
    // skipped. target keeps the text as written, arguments included, while binaryPath holds its
    // normalized path.
    for (const auto& [key, value] : values) {
        std::u16string text;
        if (!ValueText(value, text) || text.empty()) continue;
        Item item;
        item.locationType = type;
        item.location = WideToUtf8(location);
        item.name = WideToUtf8(value.name);
        item.target = WideToUtf8(text);
        item.binaryPath = WideToUtf8(Framework::HostFileWin::NormalizeNtPath(fileOps, text, true));
        // fill adds per-kind fields, such as the user for user items, before the item is stored.
        fill(item);
        out.push_back(std::move(item));
    }
}

// Fills target, binary path and description of a folder entry.
void DescribeEntry(const std::u16string& path, const Framework::HostFileWin::WinFileOps& fileOps,
                   StartupItemInfo& item) {
    // A file other than a .lnk is its own target and gets no binaryPath. A shortcut that fails to
    // resolve keeps only the name and location already set.
    if (!EndsWithNoCase(path, u".lnk")) {
        item.target = WideToUtf8(path);
        return;
    }
    std::u16string target;
    std::u16string description;
    try {
        ResolveShellLink(path, target, description);
    } catch (const std::exception&) {
        return;
    }
    if (!target.empty()) {
        item.target = WideToUtf8(target);
        item.binaryPath =
            WideToUtf8(Framework::HostFileWin::NormalizeNtPath(fileOps, target, true));
    }
    if (!description.empty()) item.description = WideToUtf8(description);
}

// Closes a find handle on scope exit; an invalid handle is never passed to FindClose.
class FindGuard {
public:
    explicit FindGuard(HANDLE h) : m_h(h) {}
    ~FindGuard() {
        if (m_h != INVALID_HANDLE_VALUE) FindClose(m_h);
    }
    FindGuard(const FindGuard&) = delete;
    FindGuard& operator=(const FindGuard&) = delete;
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

struct FolderEntry {
    std::u16string name;
    bool directory = false;
};

// The entries of a folder (not recursive) in the file system's order; false when the folder
// cannot be opened. An error while moving on ends the list.
bool ListFolder(const std::u16string& folder, std::vector<FolderEntry>& entries) {
    WIN32_FIND_DATAW data{};
    FindGuard find(FindFirstFileW((folder + u"\\*").c_str(), &data));
    if (find.get() == INVALID_HANDLE_VALUE) return false;
    do {
        const std::u16string name(data.cFileName);
        // The . and .. entries are dropped; entries are appended to the vector, not replacing what
        // it holds.
        if (name == u"." || name == u"..") continue;
        entries.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(find.get(), &data));
    return true;
}

}  // namespace

// Needs COM on the calling thread. Each step throws with its own message, and ComPtr releases the
// interfaces on every path.
void ResolveShellLink(const std::u16string& linkPath, std::u16string& targetPath,
                      std::u16string& description) {
    ComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.PutVoid())) ||
        !link)
        throw std::runtime_error("Failed to create CLSID_ShellLink interface.");
    ComPtr<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.PutVoid())) || !file)
        throw std::runtime_error("Failed to create IID_IPersistFile instance.");
    if (FAILED(file->Load(linkPath.c_str(), STGM_READ)))
        throw std::runtime_error("Failed to load link file.");
    // A user's shortcut must never block the agent on a dialog, a disk or network search or
    // link tracking, nor be rewritten by it.
    if (FAILED(link->Resolve(nullptr, SLR_NO_UI | SLR_NOUPDATE | SLR_NOSEARCH | SLR_NOTRACK)))
        throw std::runtime_error("Failed to resolve link file.");
    WCHAR path[MAX_PATH] = {};
    // SLGP_RAWPATH returns the stored path without expanding environment strings. The terminators
    // set below guarantee null-terminated copies within the MAX_PATH buffers.
    if (FAILED(link->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH)))
        throw std::runtime_error("Failed to get target path.");
    WCHAR text[MAX_PATH] = {};
    if (FAILED(link->GetDescription(text, MAX_PATH)))
        throw std::runtime_error("Failed to get description.");
    path[MAX_PATH - 1] = 0;
    text[MAX_PATH - 1] = 0;
    targetPath = path;
    description = text;
}

StartupItemsInfo WinStartupOps::GetRegistryStartupItems(std::uint32_t) {
    StartupItemsInfo result;
    // Both machine entries open the same path and differ only in registry view. The 32-bit view
    // reaches the redirected key, and its report path names the WOW6432Node key.
    const std::vector<RunKeyEntry> machineKeys = {
        {HKEY_LOCAL_MACHINE, kCurrentVersion, kCurrentVersion, KEY_WOW64_64KEY},
        {HKEY_LOCAL_MACHINE, kCurrentVersion, kCurrentVersion32, KEY_WOW64_32KEY},
    };
    for (const auto& entry : machineKeys) {
        for (const auto& [keyName, type] : RunKeys()) {
            ReadRunKey(entry.root, entry.openPath + u"\\" + keyName, entry.viewFlags,
                       u"HKEY_LOCAL_MACHINE\\" + entry.reportPath + u"\\" + keyName, type,
                       m_fileOps, result.items, [](StartupItemInfo&) {});
        }
    }

    std::vector<std::u16string> hives;
    try {
        // Subkeys of HKEY_USERS are the loaded hives; if they cannot be listed, only machine items
        // are returned.
        Framework::WinUtils::ReadRegistrySubKeys(HKEY_USERS, u"", 0, hives);
    } catch (const std::exception&) {
        hives.clear();
    }
    std::vector<UserRunKeyEntry> userKeys;
    for (const auto& sid : hives) {
        std::u16string userName;
        std::u16string domain;
        // Only subkeys whose name resolves to an account with a name or a domain are read, each
        // through two key paths.
        if (!Framework::WinUtils::AccountOfSidText(sid, userName, domain)) continue;
        if (userName.empty() && domain.empty()) continue;
        userKeys.push_back(
            {HKEY_USERS, sid + u"\\" + kCurrentVersion, sid, userName, domain, KEY_WOW64_64KEY});
        userKeys.push_back(
            {HKEY_USERS, sid + u"\\" + kCurrentVersion32, sid, userName, domain, KEY_WOW64_64KEY});
    }
    for (const auto& entry : userKeys) {
        // Built once per entry and copied into every item of that entry's keys.
        Framework::Platfrom::UserInfo user{WideToUtf8(entry.userName), WideToUtf8(entry.domain),
                                           WideToUtf8(entry.sid)};
        for (const auto& [keyName, type] : RunKeys()) {
            const std::u16string path = entry.keyPath + u"\\" + keyName;
            // The reported location is the HKEY_USERS path that was actually opened.
            ReadRunKey(entry.root, path, entry.viewFlags, u"HKEY_USERS\\" + path, type, m_fileOps,
                       result.userItems, [&](UserStartupItemInfo& item) { item.user = user; });
        }
    }
    return result;
}

StartupItemsInfo WinStartupOps::GetFolderStartupItems(std::uint32_t) {
    StartupItemsInfo result;
    // Shortcuts are resolved through COM; without it they give items without a target.
    try {
        Framework::WinUtils::InitializeCom();
    } catch (const std::exception&) {
    }

    WCHAR common[MAX_PATH] = {};
    // The all-users Startup folder. If its path cannot be obtained, only profile folders are
    // scanned. Subdirectories and desktop.ini are left out.
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_STARTUP, nullptr, 0, common))) {
        common[MAX_PATH - 1] = 0;
        const std::u16string folder(common);
        std::vector<FolderEntry> entries;
        if (ListFolder(folder, entries)) {
            // An exception abandons the rest of this folder but keeps the items already added.
            try {
                for (const auto& entry : entries) {
                    if (entry.directory) continue;
                    const std::u16string path = folder + u"\\" + entry.name;
                    if (EndsWithNoCase(path, u"\\desktop.ini")) continue;
                    StartupItemInfo item;
                    item.locationType = Framework::HostStartup::kStartupFolder;
                    item.location = WideToUtf8(folder);
                    item.name = WideToUtf8(entry.name);
                    DescribeEntry(path, m_fileOps, item);
                    result.items.push_back(std::move(item));
                }
            } catch (const std::exception&) {
            }
        }
    }

    std::vector<std::u16string> sids;
    try {
        // Profiles come from ProfileList subkeys named by SID and their ProfileImagePath; a
        // profile without a readable, non-empty text path is skipped.
        Framework::WinUtils::ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, kProfileList, 0, sids);
    } catch (const std::exception&) {
        sids.clear();
    }
    std::map<std::u16string, std::u16string> profiles;
    for (const auto& sid : sids) {
        RegistryValueData value;
        try {
            if (!Framework::WinUtils::ReadRegistryValue(
                    HKEY_LOCAL_MACHINE, kProfileList + u"\\" + sid, u"ProfileImagePath", value))
                continue;
        } catch (const std::exception&) {
            continue;
        }
        std::u16string path;
        if (ValueText(value, path) && !path.empty()) profiles[sid] = path;
    }
    // Profiles are visited in SID order because of the map.
    for (const auto& [sid, profile] : profiles) {
        std::u16string folder = profile + kRoamingStartup;
        std::vector<FolderEntry> entries;
        // Falls back to the older profile layout; a profile with neither folder contributes
        // nothing.
        if (!ListFolder(folder, entries)) {
            folder = profile + kOldStartup;
            if (!ListFolder(folder, entries)) continue;
        }
        try {
            for (const auto& entry : entries) {
                const std::u16string path = folder + u"\\" + entry.name;
                if (EndsWithNoCase(path, u"\\desktop.ini")) continue;
                UserStartupItemInfo item;
                item.locationType = Framework::HostStartup::kStartupFolder;
                item.location = WideToUtf8(folder);
                item.name = WideToUtf8(entry.name);
                item.user.sid = WideToUtf8(sid);
                std::u16string userName;
                std::u16string domain;
                // When the SID does not resolve, only sid is set and the other user fields keep
                // their defaults.
                if (Framework::WinUtils::AccountOfSidText(sid, userName, domain)) {
                    if (!userName.empty()) item.user.userName = WideToUtf8(userName);
                    if (!domain.empty()) item.user.domain = WideToUtf8(domain);
                }
                DescribeEntry(path, m_fileOps, item);
                result.userItems.push_back(std::move(item));
            }
        } catch (const std::exception&) {
        }
    }
    return result;
}

std::shared_ptr<Framework::HostStartup::IStartupOpsInterface> MakeStartupOps() {
    return std::make_shared<WinStartupOps>();
}

}  // namespace Framework::HostStartupWin
