// The dpkg database (the status file) read as Uninstall keys: one key per installed package.

#include "dpkgpackages.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "winapi/utf.h"

namespace WinApi::DpkgPackages {

namespace {

const char kDefaultStatus[] = "/var/lib/dpkg/status";
// A status file of tens of thousands of packages is a few tens of megabytes.
constexpr std::size_t kMaxStatusFile = 128u << 20;
// Windows' limit for a key name.
constexpr std::size_t kMaxKeyName = 255;

// An empty statusPath means the default status file.
struct Switch {
    std::optional<bool> enabled;  // unset: on when the status file exists
    std::string statusPath;
};

Switch ParseSwitch(const std::string& text) {
    Switch result;
    try {
        Poco::JSON::Parser parser;
        const auto object = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        if (!object) return result;
        // A non-boolean "enabled" throws, and then the whole switch is discarded.
        if (object->has("enabled")) result.enabled = object->getValue<bool>("enabled");
        result.statusPath = object->optValue<std::string>("status", "");
    } catch (const std::exception&) {
        // A switch that cannot be read chooses nothing: a fixed set is asked for plainly.
        return Switch{};
    }
    return result;
}

// stat follows symbolic links, so a link to a regular file also counts.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only ASCII letters are changed; other bytes, including UTF-8, are kept.
std::string Lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Package and architecture names: what dpkg allows, so nothing else reaches a key name.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                        c == '.' || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

// Printable text only: control characters (other than the tab) are dropped.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out.push_back(c);
    }
    return out;
}

// Stored as UTF-16LE with a terminating NUL, as REG_SZ data is: "ab" gives 61 00 62 00 00 00.
RegistryStore::Value Text(const char16_t* name, const std::string& text) {
    RegistryStore::Value value;
    value.name = name;
    value.type = REG_SZ;
    std::u16string wide = Utf8To16(Printable(text));
    wide.push_back(u'\0');
    for (char16_t c : wide) {
        value.data.push_back(static_cast<BYTE>(c & 0xFF));
        value.data.push_back(static_cast<BYTE>(c >> 8));
    }
    return value;
}

// Little-endian: 0x12345678 gives 78 56 34 12.
RegistryStore::Value Dword(const char16_t* name, std::uint32_t number) {
    RegistryStore::Value value;
    value.name = name;
    value.type = REG_DWORD;
    for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<BYTE>(number >> (8 * i)));
    return value;
}

// The install date: the day the package's file list was last written, local time.
std::string InstallDate(const std::string& statusPath, const std::string& listName) {
    const auto slash = statusPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : statusPath.substr(0, slash);
    struct stat st {};
    if (::stat((dir + "/info/" + listName + ".list").c_str(), &st) != 0) return {};
    std::tm local{};
    const std::time_t when = st.st_mtim.tv_sec;
    if (::localtime_r(&when, &local) == nullptr) return {};
    char text[16];
    if (std::strftime(text, sizeof text, "%Y%m%d", &local) == 0) return {};
    return text;
}

void AddPackage(const std::map<std::string, std::string>& fields, const std::string& statusPath,
                std::vector<PackageKey>& out) {
    auto field = [&](const char* name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    // "want flag status": only packages whose status is "installed".
    const std::string status = field("status");
    const auto lastBlank = status.find_last_of(' ');
    // "install ok installed" is kept; "deinstall ok config-files" and a status without a space are
    // skipped.
    if (lastBlank == std::string::npos || status.substr(lastBlank + 1) != "installed") return;
    const std::string package = field("package");
    const std::string architecture = field("architecture");
    if (!ValidName(package) || (!architecture.empty() && !ValidName(architecture))) return;
    // Co-installable architectures of one package get a key each, named as dpkg names them.
    std::string keyName = package;
    // For "Multi-Arch: same", libc6 on amd64 becomes "libc6:amd64", which is also the name its
    // list file uses.
    if (Lower(field("multi-arch")) == "same" && !architecture.empty())
        keyName += ":" + architecture;
    if (keyName.size() > kMaxKeyName) return;

    PackageKey key;
    key.name = Utf8To16(keyName);
    key.values.push_back(Text(u"DisplayName", package));
    const std::string version = field("version");
    if (!version.empty()) key.values.push_back(Text(u"DisplayVersion", version));
    const std::string maintainer = field("maintainer");
    if (!maintainer.empty()) key.values.push_back(Text(u"Publisher", maintainer));
    const std::string description = field("description");
    if (!description.empty())
        key.values.push_back(Text(u"Comments", description.substr(0, description.find('\n'))));
    const std::string homepage = field("homepage");
    if (!homepage.empty()) key.values.push_back(Text(u"URLInfoAbout", homepage));
    const std::string size = field("installed-size");
    // Digits only, and at most 9 of them, so the value fits 32 bits.
    if (!size.empty() && size.size() <= 9 &&
        size.find_first_not_of("0123456789") == std::string::npos)
        key.values.push_back(Dword(u"EstimatedSize", static_cast<std::uint32_t>(std::stoul(size))));
    const std::string date = InstallDate(statusPath, keyName);
    if (!date.empty()) key.values.push_back(Text(u"InstallDate", date));
    out.push_back(std::move(key));
}

}  // namespace

// Returns a copy of the cached state, refreshed at most once a second while on with the same path.
// QEL_WINAPI_DPKG of "1" or "0" overrides the switch file. Turning off resets the cache at once.
// When enabled is unset, a missing status file means off. When it is true, the file is not
// checked, and only its stamp is recorded, so callers can compare Sources to see when to reread.
Source CurrentSource() {
    static StateFile<Switch>* switchFile = new StateFile<Switch>("dpkg.json", &ParseSwitch, 1000);
    static std::mutex* mutex = new std::mutex;
    static Source* cached = new Source;
    static std::int64_t* checkedAt = new std::int64_t(-1);

    const auto state = switchFile->Get();
    Switch wanted = *state;
    const char* env = std::getenv("QEL_WINAPI_DPKG");
    if (env != nullptr && std::string(env) == "1") wanted.enabled = true;
    if (env != nullptr && std::string(env) == "0") wanted.enabled = false;
    if (wanted.statusPath.empty()) wanted.statusPath = kDefaultStatus;

    // The static state is shared by all callers, so it is read and updated only under this lock.
    std::lock_guard lock(*mutex);
    const std::int64_t now = CoarseMilliseconds();
    const bool on = wanted.enabled.value_or(true);
    if (!on) {
        *cached = Source{};
        return *cached;
    }
    if (cached->enabled && cached->statusPath == wanted.statusPath && *checkedAt >= 0 &&
        now - *checkedAt < 1000)
        return *cached;
    *checkedAt = now;
    // Without a choice, a host without a dpkg database simply has no packages of it.
    if (!wanted.enabled && !IsRegularFile(wanted.statusPath)) {
        *cached = Source{};
        return *cached;
    }
    cached->enabled = true;
    cached->statusPath = wanted.statusPath;
    cached->stamp = StateFileStamp::Of(wanted.statusPath);
    return *cached;
}

// Paragraphs are separated by blank or whitespace-only lines. An unreadable or oversized file
// gives no packages.
std::vector<PackageKey> ReadPackages(const std::string& statusPath) {
    std::vector<PackageKey> packages;
    std::string text;
    if (ReadTextFile(statusPath, text, kMaxStatusFile) != TextRead::Ok) return packages;
    std::map<std::string, std::string> fields;
    std::string current;  // the field a continuation line extends
    std::size_t pos = 0;
    // Using <= also processes a final line with no newline; pos then passes the end and the loop
    // stops.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (Trim(line).empty()) {
            if (!fields.empty()) AddPackage(fields, statusPath, packages);
            fields.clear();
            current.clear();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (!current.empty()) {
                std::string& value = fields[current];
                // The cap is checked before appending, so a value can end slightly past 65536
                // bytes.
                if (value.size() < 65536) value += "\n" + Trim(line);
            }
            continue;
        }
        const auto colon = line.find(':');
        // A line without a field name is dropped, and so are its continuation lines, since current
        // is cleared.
        if (colon == std::string::npos || colon == 0) {
            current.clear();  // not a field: ignored, as is what continues it
            continue;
        }
        // Field names are lowercased so AddPackage can look them up in one spelling; a repeated
        // field keeps its last value.
        current = Lower(Trim(line.substr(0, colon)));
        fields[current] = Trim(line.substr(colon + 1));
    }
    // The last paragraph needs no trailing blank line.
    if (!fields.empty()) AddPackage(fields, statusPath, packages);
    return packages;
}

}  // namespace WinApi::DpkgPackages
