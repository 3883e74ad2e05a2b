/*
 * Lists installed packages from the Uninstall registry keys: the machine-wide key in its 64-bit
 * and 32-bit views, then the same path under each HKEY_USERS hive that resolves to an account.
 * KeyEntries builds that list of keys, GetInstalledPackages enumerates each key's sub-keys, and
 * ReadPackage turns one sub-key's values into a PackageInfo through ValueSet, which looks values
 * up by case-insensitive name and checks their types. Windows Installer entries take their name
 * from the Installer Products key, found through PackedProductCode. A registry failure is caught
 * and drops only the key or sub-key it hit, so one unreadable key never fails the whole listing.
 */
#include "framework/windows/packageops/winpackageops.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

#include "framework/windows/registry/registryreaders.h"
#include "framework/windows/winutils/winutils.h"

namespace Framework::HostPackageWin {

using namespace WinApi;
using Framework::HostPackage::PackageInfo;
using Framework::WinUtils::RegistryValueData;
using Framework::WinUtils::WideToUtf8;

namespace {

// Appended to a hive's SID name for the per-user keys; kInstallerProducts ends in a backslash so
// that a packed code can be appended to it directly.
const std::u16string kUninstallPath = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::u16string kInstallerProducts = u"SOFTWARE\\Classes\\Installer\\Products\\";

// Folds ASCII letters only: any other character, accented letters included, compares as it is.
char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

std::u16string LowerText(std::u16string text) {
    for (auto& c : text) c = Lower(c);
    return text;
}

// The values of one key by their names, which compare case-insensitively.
class ValueSet {
public:
    // Each byName_ entry points into values_. std::map nodes never move and values_ is not changed
    // after construction, so the pointers stay valid for the object's life. When two names fold to
    // the same lower case, emplace keeps the first one in values_ order.
    explicit ValueSet(std::map<std::u16string, RegistryValueData>&& values)
        : values_(std::move(values)) {
        for (auto& [path, value] : values_) byName_.emplace(LowerText(value.name), &value);
    }

    // A copy would hold pointers into the source's map, so copying is disabled.
    ValueSet(const ValueSet&) = delete;
    ValueSet& operator=(const ValueSet&) = delete;

    bool Empty() const { return values_.empty(); }

    // Null when no value has this name in any letter case.
    const RegistryValueData* Find(const std::u16string& name) const {
        auto it = byName_.find(LowerText(name));
        return it == byName_.end() ? nullptr : it->second;
    }

    // A REG_SZ (or REG_EXPAND_SZ when allowed) up to its first null character, bounded
    // by the data's size: stored text need not be terminated.
    bool Text(const std::u16string& name, std::u16string& out, bool allowExpand = false) const {
        const RegistryValueData* value = Find(name);
        if (value == nullptr ||
            (value->type != REG_SZ && !(allowExpand && value->type == REG_EXPAND_SZ)))
            return false;
        out = Framework::WinUtils::RegistryDataText(value->data.get(), value->size);
        return true;
    }
    std::string Utf8(const std::u16string& name) const {
        std::u16string text;
        return Text(name, text) ? WideToUtf8(text) : std::string();
    }
    // Builds the value from its first four bytes, least significant first, so the bytes 01 00 00
    // 00 give 1. A value of another type, or one shorter than four bytes, reads as absent, and out
    // is left untouched whenever false is returned.
    bool Dword(const std::u16string& name, DWORD& out) const {
        const RegistryValueData* value = Find(name);
        if (value == nullptr || value->type != REG_DWORD || value->size < 4) return false;
        out = static_cast<DWORD>(value->data[0]) | (static_cast<DWORD>(value->data[1]) << 8) |
              (static_cast<DWORD>(value->data[2]) << 16) |
              (static_cast<DWORD>(value->data[3]) << 24);
        return true;
    }
    // True only for a DWORD equal to 1; an absent value, a value of another type and any other
    // number all give false.
    bool IsOne(const std::u16string& name) const {
        DWORD value = 0;
        return Dword(name, value) && value == 1;
    }

private:
    std::map<std::u16string, RegistryValueData> values_;
    std::map<std::u16string, const RegistryValueData*> byName_;
};

// The two machine views come first, each tagged with its architecture; user hives get no view flag
// and an unknown architecture.
std::vector<UninstallKeyEntry> KeyEntries() {
    std::vector<UninstallKeyEntry> entries;
    entries.push_back({HKEY_LOCAL_MACHINE, kUninstallPath, u"", u"", u"", KEY_WOW64_64KEY,
                       Framework::HostPackage::kArchitectureX64});
    entries.push_back({HKEY_LOCAL_MACHINE, kUninstallPath, u"", u"", u"", KEY_WOW64_32KEY,
                       Framework::HostPackage::kArchitectureX86});
    std::vector<std::u16string> hives;
    // If HKEY_USERS cannot be listed, only the two machine-wide entries are returned.
    try {
        Framework::WinUtils::ReadRegistrySubKeys(HKEY_USERS, u"", 0, hives);
    } catch (const std::exception&) {
        hives.clear();
    }
    for (const auto& name : hives) {
        std::u16string domain;
        std::u16string user;
        // Hive names that resolve to no account, or to an account with neither a user nor a domain
        // name, are skipped.
        if (!Framework::WinUtils::AccountOfSidText(name, user, domain) ||
            (user.empty() && domain.empty())) {
            continue;
        }
        entries.push_back({HKEY_USERS, name + u"\\" + kUninstallPath, name, user, domain, 0,
                           Framework::HostPackage::kArchitectureUnknown});
    }
    return entries;
}

// Reads "yyyymmdd" text as local midnight of that day, in seconds since 1970. It returns -1 when
// the three fields do not parse, when a field is out of range, or when mktime fails.
std::int64_t InstallTime(const std::string& text) {
    int year = 0, month = 0, day = 0;
    if (std::sscanf(text.c_str(), "%4d%2d%2d", &year, &month, &day) != 3) return -1;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return -1;
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    // The library decides whether daylight-saving time is in force on that day.
    time.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&time);
    return seconds == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(seconds);
}

// Any text that is not a five-part GUID makes PackedProductCode throw, which yields an empty name
// here and lets the caller fall back to DisplayName. The Products key is always read in the 64-bit
// view, whatever the entry's view.
std::string InstallerProductName(const std::u16string& subKey) {
    try {
        const std::u16string code = PackedProductCode(subKey);
        if (code.empty()) return {};
        std::map<std::u16string, RegistryValueData> values;
        Framework::WinUtils::ReadRegistryValues(HKEY_LOCAL_MACHINE, kInstallerProducts + code,
                                                KEY_WOW64_64KEY, values);
        return ValueSet(std::move(values)).Utf8(u"ProductName");
    } catch (const std::exception&) {
        return {};
    }
}

// Returns false when the sub-key cannot be read, has no values, yields no name, names a parent
// key, or is flagged as a system component. The checks run in that order, so fields read earlier
// may already be set; the caller discards the package in every such case.
bool ReadPackage(const UninstallKeyEntry& entry, const std::u16string& subKey,
                 PackageInfo& package) {
    std::map<std::u16string, RegistryValueData> raw;
    try {
        Framework::WinUtils::ReadRegistryValues(entry.root, entry.keyPath + u"\\" + subKey,
                                                entry.viewFlags, raw);
    } catch (const std::exception&) {
        return false;
    }
    const ValueSet values(std::move(raw));
    if (values.Empty()) return false;

    if (!entry.userName.empty()) package.user.userName = WideToUtf8(entry.userName);
    if (!entry.domain.empty()) package.user.domain = WideToUtf8(entry.domain);
    if (!entry.sid.empty()) package.user.sid = WideToUtf8(entry.sid);
    package.architecture = entry.architecture;

    // Only a DWORD of exactly 1 marks an Installer package; its name then comes from the Products
    // key.
    if (values.IsOne(u"WindowsInstaller")) {
        package.windowsInstaller = true;
        package.name = InstallerProductName(subKey);
    }
    // DisplayName is used both for entries that are not Installer packages and for Installer
    // packages whose product name could not be read.
    if (package.name.empty()) package.name = values.Utf8(u"DisplayName");
    if (package.name.empty()) return false;

    std::u16string uninstall;
    // allowExpand lets both REG_SZ and REG_EXPAND_SZ through. The type is looked up again to
    // decide whether to expand, and Find cannot return null here because Text has just found the
    // value.
    if (values.Text(u"UninstallString", uninstall, true)) {
        const RegistryValueData* value = values.Find(u"UninstallString");
        if (value->type == REG_EXPAND_SZ) {
            try {
                const std::u16string expanded =
                    Framework::WinUtils::ExpandEnvironmentString(uninstall);
                // An expansion that throws or yields nothing keeps the unexpanded text.
                if (!expanded.empty()) uninstall = expanded;
            } catch (const std::exception&) {
            }
        }
        package.uninstallString = WideToUtf8(Framework::WinUtils::TrimWhiteSpace(uninstall));
    }

    package.version = values.Utf8(u"DisplayVersion");
    package.releaseType = values.Utf8(u"ReleaseType");
    package.parentKeyName = values.Utf8(u"ParentKeyName");
    // Any entry that names a parent key is left out of the listing.
    if (!package.parentKeyName.empty()) return false;

    package.parentDisplayName = values.Utf8(u"ParentDisplayName");
    // One variable serves every DWORD read. Dword writes it only on success, and each field is
    // assigned only then, so an earlier value never fills a missing one.
    DWORD number = 0;
    if (values.Dword(u"VersionMajor", number))
        package.versionMajor = static_cast<std::int32_t>(number);
    if (values.Dword(u"VersionMinor", number))
        package.versionMinor = static_cast<std::int32_t>(number);
    package.installLocation = values.Utf8(u"InstallLocation");
    package.installSource = values.Utf8(u"InstallSource");
    if (values.Dword(u"Language", number)) package.language = static_cast<std::int32_t>(number);
    package.publisher = values.Utf8(u"Publisher");
    package.helpLink = values.Utf8(u"HelpLink");
    package.aboutUrl = values.Utf8(u"URLInfoAbout");
    package.updateUrl = values.Utf8(u"URLUpdateInfo");
    package.helpTelephone = values.Utf8(u"HelpTelephone");
    package.comments = values.Utf8(u"Comments");
    package.contact = values.Utf8(u"Contact");
    package.readme = values.Utf8(u"Readme");
    // Stored in kilobytes: 100 becomes 102400 bytes. The value is widened to 64 bits before
    // multiplying, so a large DWORD does not wrap.
    if (values.Dword(u"EstimatedSize", number))
        package.estimatedSize = static_cast<std::int64_t>(number) * 1024;
    package.systemComponent = values.IsOne(u"SystemComponent");
    // System components are excluded from the result.
    if (package.systemComponent) return false;

    package.noRemove = values.IsOne(u"NoRemove");
    package.noModify = values.IsOne(u"NoModify");
    package.noRepair = values.IsOne(u"NoRepair");
    const std::string date = values.Utf8(u"InstallDate");
    // An InstallDate that does not parse sets installTime to -1; an absent one leaves the field at
    // PackageInfo's default.
    if (!date.empty()) package.installTime = InstallTime(date);
    return true;
}

}  // namespace

// Empty pieces are dropped before trimming, so a piece made only of spaces survives as an empty
// string: "a- -b" split at "-" gives "a", "" and "b".
std::list<std::u16string> SplitAndTrim(const std::u16string& text,
                                       const std::u16string& separators) {
    std::list<std::u16string> pieces;
    std::u16string piece;
    for (char16_t c : text) {
        if (separators.find(c) != std::u16string::npos) {
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    for (auto& p : pieces) p = Framework::WinUtils::TrimWhiteSpace(p);
    return pieces;
}

// Braces are removed wherever they appear. The first three pieces are reversed whole, and in the
// last two each pair of characters is swapped, so "12345678-9ABC-DEF0-1234-56789ABCDEF0" becomes
// "87654321CBA90FED21436587A9CBED0F". It throws runtime_error unless splitting gives exactly five
// pieces and the last two have even lengths.
std::u16string PackedProductCode(const std::u16string& subKeyName) {
    std::u16string bare;
    for (char16_t c : subKeyName) {
        if (c != u'{' && c != u'}') bare.push_back(c);
    }
    const auto pieces = SplitAndTrim(bare, u"-");
    if (pieces.size() != 5)
        throw std::runtime_error("Invalid GUID provided. GUID must have 5 parts.");
    std::u16string code;
    auto it = pieces.begin();
    for (int i = 0; i < 3; ++i, ++it) code.append(it->rbegin(), it->rend());
    for (; it != pieces.end(); ++it) {
        if (it->size() % 2 != 0) {
            throw std::runtime_error(
                "Invalid GUID provided. Last two parts must have even number of characters.");
        }
        for (std::size_t i = 0; i < it->size(); i += 2) {
            code.push_back((*it)[i + 1]);
            code.push_back((*it)[i]);
        }
    }
    return code;
}

// A key whose sub-keys cannot be listed is skipped. A package found under several entries appears
// once for each entry.
std::list<PackageInfo> WinPackageOps::GetInstalledPackages() {
    std::list<PackageInfo> packages;
    for (const auto& entry : KeyEntries()) {
        std::vector<std::u16string> subKeys;
        try {
            Framework::WinUtils::ReadRegistrySubKeys(entry.root, entry.keyPath, entry.viewFlags,
                                                     subKeys);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& subKey : subKeys) {
            PackageInfo package;
            if (ReadPackage(entry, subKey, package)) packages.push_back(std::move(package));
        }
    }
    return packages;
}

std::shared_ptr<Framework::HostPackage::IPackageOpsInterface> MakePackageOps() {
    return std::make_shared<WinPackageOps>();
}

}  // namespace Framework::HostPackageWin
