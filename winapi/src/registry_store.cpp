// The registry store: "registry/*.reg" files of the state directory, parsed into a tree.

#include "registry_store.h"

#include "dpkgpackages.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sstream>

#include "statefile.h"
#include "winapi/casefold.h"
#include "winapi/utf.h"

namespace WinApi::RegistryStore {

// The one name comparison of the store. Find, FindValue, StoreValue and RemoveChild match names
// with it, and Child also sorts sub-keys by it, so matching and ordering always agree.
int CompareNames(std::u16string_view a, std::u16string_view b) {
    return CompareNoCase(a, b);
}

// Linear scan that returns the first child whose name compares equal, or nullptr. Child never
// inserts a second key with an equal name, so at most one can match.
const Key* Key::Find(std::u16string_view childName) const {
    for (const auto& child : children) {
        if (CompareNames(child->name, childName) == 0) return child.get();
    }
    return nullptr;
}

// Linear scan over the values, nullptr when none matches. StoreValue replaces an equal name in
// place, so each name occurs at most once.
const Value* Key::FindValue(std::u16string_view valueName) const {
    for (const auto& value : values) {
        if (CompareNames(value.name, valueName) == 0) return &value;
    }
    return nullptr;
}

namespace {

// Binary search, so children must stay sorted by CompareNames. They do because this is the only
// inserter here and RemoveChild erases without reordering. An existing key is returned as is, so a
// path named in several sections or files merges into one key. Example: with children "Alpha" and
// "Gamma", asking for "beta" inserts a new empty key between them.
Key& Child(Key& parent, const std::u16string& name) {
    // Sub-keys are kept in Windows' enumeration order.
    auto it = std::lower_bound(parent.children.begin(), parent.children.end(), name,
                               [](const std::unique_ptr<Key>& child, const std::u16string& n) {
                                   return CompareNames(child->name, n) < 0;
                               });
    if (it != parent.children.end() && CompareNames((*it)->name, name) == 0) return **it;
    auto key = std::make_unique<Key>();
    key->name = name;
    return **parent.children.insert(it, std::move(key));
}

// Erasing the unique_ptr frees the whole subtree. A name with no match leaves the children
// unchanged.
void RemoveChild(Key& parent, std::u16string_view name) {
    std::erase_if(parent.children, [&](const std::unique_ptr<Key>& child) {
        return CompareNames(child->name, name) == 0;
    });
}

// The index is a slot of Hive::roots. No name maps to 4, so roots[4] always stays empty. Short
// forms such as "HKLM" give -1, and ParseFile then skips that section.
int RootIndex(std::u16string_view name) {
    static const std::pair<std::u16string_view, int> kRoots[] = {
        {u"HKEY_CLASSES_ROOT", 0}, {u"HKEY_CURRENT_USER", 1},   {u"HKEY_LOCAL_MACHINE", 2},
        {u"HKEY_USERS", 3},        {u"HKEY_CURRENT_CONFIG", 5},
    };
    for (const auto& [rootName, index] : kRoots) {
        if (CompareNames(rootName, name) == 0) return index;
    }
    return -1;
}

// A UTF-16LE byte-order mark makes the rest little-endian UTF-16, converted to UTF-8; an odd last
// byte is dropped because the loop needs both bytes of a pair. A UTF-8 mark is stripped, and
// anything else passes through unchanged.
std::string Decode(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string wide;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        return Utf16To8(wide);
    }
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return bytes.substr(3);
    return bytes;
}

std::string TrimLeft(const std::string& s) {
    const auto start = s.find_first_not_of(" \t");
    return start == std::string::npos ? std::string{} : s.substr(start);
}

// '\r' is stripped too, so files with CRLF line ends parse like LF ones.
std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

// Physical lines joined where a line ends in the backslash that continues hex data.
std::vector<std::string> LogicalLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool continuing = false;
    // The continuing flag says the previous logical line ended in a backslash. The next physical
    // line, with its leading blanks removed, is then appended to it. Example: `"x"=hex:01,02,\`
    // then `  03` gives `"x"=hex:01,02,03`.
    while (std::getline(in, line)) {
        line = TrimRight(line);
        if (continuing) {
            lines.back() += TrimLeft(line);
        } else {
            lines.push_back(line);
        }
        std::string& last = lines.back();
        // Section headers starting with '[' never continue, even when they end in a backslash. The
        // backslash is removed only when it continues the line.
        continuing = !last.empty() && last.back() == '\\' && last.front() != '[';
        if (continuing) last.pop_back();
    }
    return lines;
}

// A quoted text starting at pos (at the opening quote), with \\ and \" escapes.
bool ParseQuoted(const std::string& line, std::size_t& pos, std::string& out) {
    if (pos >= line.size() || line[pos] != '"') return false;
    ++pos;
    out.clear();
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"') return true;
        if (c == '\\' && pos < line.size()) {
            out += line[pos++];
        } else {
            out += c;
        }
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At most 8 digits, so the value always fits 32 bits. There is no prefix or sign, and empty text
// fails. Example: "0000001f" gives 31.
bool ParseHexNumber(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 8) return false;
    out = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

// Tokens between commas are trimmed, and empty ones are skipped, so a trailing comma or ",," is
// accepted. The loop runs while pos <= size so the token after the last comma is read. Example: "
// 01, ff," gives {0x01, 0xFF}. A token longer than two digits fails the whole value.
bool ParseHexBytes(const std::string& text, std::vector<BYTE>& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string token = TrimRight(TrimLeft(text.substr(pos, comma - pos)));
        if (!token.empty()) {
            std::uint32_t byte = 0;
            if (token.size() > 2 || !ParseHexNumber(token, byte)) return false;
            out.push_back(static_cast<BYTE>(byte));
        }
        pos = comma + 1;
    }
    return true;
}

// A later line for the same name replaces the value but keeps its first position, which is the
// "stored order" of Key::values. A new name is appended.
void StoreValue(Key& key, Value value) {
    for (auto& existing : key.values) {
        if (CompareNames(existing.name, value.name) == 0) {
            existing = std::move(value);
            return;
        }
    }
    key.values.push_back(std::move(value));
}

// One "name"=data line. Malformed lines are skipped, as the editor's import does.
void ParseValueLine(const std::string& line, Key& key) {
    std::size_t pos = 0;
    std::string name;
    // '@' is the default value, whose name stays empty. Like a quoted name, it must be followed by
    // optional blanks and '='.
    if (line[0] == '@') {
        pos = 1;
    } else if (!ParseQuoted(line, pos, name)) {
        return;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return;
    const std::string data = TrimLeft(line.substr(pos + 1));

    Value value;
    value.name = Utf8To16(name);
    // "name"=- deletes that value from the current key. Nothing happens when it is absent.
    if (data == "-") {
        std::erase_if(key.values,
                      [&](const Value& v) { return CompareNames(v.name, value.name) == 0; });
        return;
    }
    // Stored as UTF-16LE with a terminating NUL. Example: "ab" gives 61 00 62 00 00 00. Text after
    // the closing quote is ignored.
    if (!data.empty() && data[0] == '"') {
        std::size_t textPos = 0;
        std::string text;
        if (!ParseQuoted(data, textPos, text)) return;
        value.type = REG_SZ;
        std::u16string wide = Utf8To16(text);
        wide.push_back(u'\0');
        for (char16_t c : wide) {
            value.data.push_back(static_cast<BYTE>(c & 0xFF));
            value.data.push_back(static_cast<BYTE>(c >> 8));
        }
    } else if (data.rfind("dword:", 0) == 0) {
        std::uint32_t number = 0;
        if (!ParseHexNumber(data.substr(6), number)) return;
        value.type = REG_DWORD;
        for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<BYTE>(number >> (8 * i)));
    } else if (data.rfind("hex", 0) == 0) {
        std::size_t colon = data.find(':');
        if (colon == std::string::npos) return;
        const std::string kind = data.substr(3, colon - 3);
        if (kind.empty()) {
            value.type = REG_BINARY;
        } else if (kind.size() > 2 && kind.front() == '(' && kind.back() == ')') {
            if (!ParseHexNumber(kind.substr(1, kind.size() - 2), value.type)) return;
        } else {
            return;
        }
        if (!ParseHexBytes(data.substr(colon + 1), value.data)) return;
    } else {
        return;
    }
    StoreValue(key, std::move(value));
}

constexpr std::size_t kMaxKeyDepth = 512;

// Files without one of the two export headers as their first non-blank line add nothing. Each
// section line selects or deletes a key, and the value lines after it apply to that key until the
// next section.
void ParseFile(const std::string& bytes, Hive& hive) {
    const auto lines = LogicalLines(Decode(bytes));
    auto line = lines.begin();
    while (line != lines.end() && line->empty()) ++line;
    if (line == lines.end() ||
        (*line != "Windows Registry Editor Version 5.00" && *line != "REGEDIT4")) {
        return;  // not an export file
    }
    Key* current = nullptr;
    for (++line; line != lines.end(); ++line) {
        const std::string& text = *line;
        if (text.empty() || text[0] == ';') continue;
        if (text[0] == '[') {
            // Reset before parsing the header, so value lines after a malformed, skipped or
            // deleting section are dropped instead of landing in the previous key.
            current = nullptr;
            // rfind keeps any earlier ']' inside the path. Empty segments from doubled or trailing
            // backslashes are dropped. Example: "[HKEY_LOCAL_MACHINE\SOFTWARE\x]" gives the parts
            // HKEY_LOCAL_MACHINE, SOFTWARE and x.
            const std::size_t close = text.rfind(']');
            if (close == std::string::npos) continue;
            std::u16string path = Utf8To16(text.substr(1, close - 1));
            const bool remove = !path.empty() && path[0] == u'-';
            if (remove) path.erase(0, 1);
            std::vector<std::u16string> parts;
            std::size_t start = 0;
            while (start <= path.size()) {
                std::size_t cut = path.find(u'\\', start);
                if (cut == std::u16string::npos) cut = path.size();
                if (cut > start) parts.push_back(path.substr(start, cut - start));
                start = cut + 1;
            }
            // Windows nests keys at most 512 levels deep; a deeper section is malformed (and
            // the tree, freed recursively, stays shallow).
            if (parts.empty() || parts.size() - 1 > kMaxKeyDepth) continue;
            // A NUL cannot be part of a key name the registry functions take as C strings.
            if (path.find(u'\0') != std::u16string::npos) continue;
            const int root = RootIndex(parts[0]);
            if (root < 0) continue;
            Key* key = &hive.roots[root];
            for (std::size_t i = 1; i < parts.size(); ++i) {
                // "[-path]" removes the last component's subtree. Child creates missing
                // intermediate keys on the way, so removing an absent path leaves empty parents. A
                // root alone is never removed, because the loop does not run.
                if (remove && i + 1 == parts.size()) {
                    RemoveChild(*key, parts[i]);
                    key = nullptr;
                    break;
                }
                key = &Child(*key, parts[i]);
            }
            if (!remove) current = key;
            continue;
        }
        // Only lines starting with '@' or '"' are value lines. Anything else inside a section is
        // ignored.
        if (current != nullptr && (text[0] == '@' || text[0] == '"'))
            ParseValueLine(text, *current);
    }
}

// Compared as a whole, so a changed name, modification time in nanoseconds or size makes Current
// reparse.
struct FileStamp {
    std::string name;
    std::int64_t mtime;
    std::int64_t size;
    bool operator==(const FileStamp&) const = default;
};

// exists is false when the directory cannot be opened, and the list is then empty. Only names
// ending in ".reg" in any case are kept. stat follows symbolic links, so a link to a regular file
// counts. Files are sorted by byte order of the name, so later files override earlier ones in
// ParseFile.
std::vector<FileStamp> ListFiles(const std::string& dir, bool& exists) {
    std::vector<FileStamp> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    exists = !ec;
    for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 4) continue;
        if (FoldCaseUtf8(name.substr(name.size() - 4)) != ".REG") continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                         static_cast<std::int64_t>(st.st_size)});
    }
    std::sort(files.begin(), files.end(),
              [](const FileStamp& a, const FileStamp& b) { return a.name < b.name; });
    return files;
}

// Each package becomes a sub-key of Uninstall under roots[2]. Its values are merged through
// StoreValue, so a repeated package name overwrites the earlier values of the same name.
void AddPackages(std::vector<DpkgPackages::PackageKey>&& packages, Hive& hive) {
    Key* uninstall = &hive.roots[2];
    for (const char16_t* part : {u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion",
                                 u"Uninstall"})
        uninstall = &Child(*uninstall, part);
    for (auto& package : packages) {
        Key& key = Child(*uninstall, package.name);
        for (auto& value : package.values) StoreValue(key, std::move(value));
    }
}

}  // namespace

namespace {

// 256 MiB, the most ReadTextFile is allowed to read of one file.
constexpr std::size_t kMaxRegistryFile = 256u << 20;

// Every field is read and written only under mutex. The loaded* fields describe what the hive in
// loaded was built from.
struct LoadedStore {
    std::mutex mutex;
    std::string loadedDir;
    std::vector<FileStamp> loadedFiles;
    std::shared_ptr<const Hive> loaded;
    DpkgPackages::Source loadedDpkg;
    // Watches loadedDir, so an unchanged store costs one read instead of a listing and a
    // stat per file; -1 while the directory is missing or cannot be watched.
    int notify = -1;
};

// Allocated and never freed, so no destructor runs at exit while another thread may still be in
// Current.
LoadedStore& Loaded() {
    static LoadedStore* store = new LoadedStore;  // outlives every thread
    return *store;
}

void StopWatching(LoadedStore& store) {
    if (store.notify >= 0) ::close(store.notify);
    store.notify = -1;
}

// IN_NONBLOCK lets WatchSaysUnchanged drain the queue until EAGAIN instead of blocking. When the
// watch cannot be added, notify returns to -1 and Current falls back to listing.
void Watch(LoadedStore& store, const std::string& dir) {
    StopWatching(store);
    store.notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (store.notify < 0) return;
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF;
    if (::inotify_add_watch(store.notify, dir.c_str(), kMask) < 0) StopWatching(store);
}

// True when the watch saw nothing since the last look. A watch that ends (the directory
// removed or moved) or fails is dropped, so the next call lists the directory again.
bool WatchSaysUnchanged(LoadedStore& store) {
    if (store.notify < 0) return false;
    // Reading drains every queued event, so the next call sees only changes made after this one.
    // Any event at all counts as a change.
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(store.notify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            StopWatching(store);
            return false;
        }
        changed = true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // These events mean the watch itself ended or lost events. Dropping it makes Current
            // list the directory and create a new watch.
            if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0) {
                StopWatching(store);
                return false;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return !changed;
}

}  // namespace

// The mutex is held through listing and parsing, so concurrent callers wait and then share one
// hive. A caller keeps its old shared_ptr valid after a newer hive replaces it.
std::shared_ptr<const Hive> Current() {
    auto& store = Loaded();
    const std::string dir = StateDirectory() + "/registry";
    std::lock_guard lock(store.mutex);
    const DpkgPackages::Source dpkg = DpkgPackages::CurrentSource();
    const bool watched = store.loaded && dir == store.loadedDir && store.notify >= 0;
    // WatchSaysUnchanged runs only when everything else matches. An unchanged store then costs one
    // nonblocking read.
    const bool unchanged = watched && dpkg == store.loadedDpkg && WatchSaysUnchanged(store);
    if (unchanged) return store.loaded;
    // A change the watch saw is reread even when names, sizes and times look the same.
    const bool reported = watched;
    // A different directory must not keep the old watch, or its events would be taken for this
    // one.
    if (dir != store.loadedDir) StopWatching(store);
    bool exists = false;
    std::vector<FileStamp> files = ListFiles(dir, exists);
    if (exists && store.notify < 0) {
        // Watch first, then list again, so no change between the two is missed.
        Watch(store, dir);
        files = ListFiles(dir, exists);
    }
    // Without a watch report, equal stamps, directory and package source reuse the cached hive.
    // When the watch fired, the files are always parsed again.
    if (!reported && store.loaded && dir == store.loadedDir && files == store.loadedFiles &&
        dpkg == store.loadedDpkg)
        return store.loaded;
    auto hive = std::make_shared<Hive>();
    // The host's packages first, so that the files can replace or delete any of them.
    if (dpkg.enabled) AddPackages(DpkgPackages::ReadPackages(dpkg.statusPath), *hive);
    for (const auto& file : files) {
        // No export of a real registry is bigger; a file swapped since the listing is read
        // only if it is still a regular file.
        std::string bytes;
        // Unreadable, oversized or no-longer-regular files are skipped, and the rest still load.
        if (ReadTextFile(dir + "/" + file.name, bytes, kMaxRegistryFile) != TextRead::Ok) continue;
        ParseFile(bytes, *hive);
    }
    // Published only after a complete parse, so callers never see a half-built hive.
    store.loaded = std::move(hive);
    store.loadedDir = dir;
    store.loadedFiles = std::move(files);
    store.loadedDpkg = dpkg;
    return store.loaded;
}

}  // namespace WinApi::RegistryStore
