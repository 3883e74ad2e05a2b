#include "winapi/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "filelook.h"
#include "resolve.h"
#include "winapi/casefold.h"
#include "winapi/utf.h"
#include "winapi/volumes.h"

namespace WinApi {

namespace {

bool IStartsWith(std::u16string_view text, std::u16string_view prefix) {
    return StartsWithNoCase(text, prefix);
}

// The key two names share when they differ only in case.
std::u16string FoldName(std::string_view utf8) {
    return FoldCase(Utf8To16(utf8));
}

struct DirListing {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    // tar and rsync -t restore a directory's modification time; its change time they cannot.
    struct timespec ctime {};
    // Folded name -> the first entry in byte order with that folded name.
    std::unordered_map<std::u16string, std::string> byFold;
};

struct ListingCache {
    std::mutex mutex;
    std::unordered_map<std::string, DirListing> dirs;
};

ListingCache& Cache() {
    static ListingCache* cache = new ListingCache;
    return *cache;
}

constexpr std::size_t kMaxCachedDirs = 4096;

// Whole paths resolved case-insensitively (the path as written -> the host path found), so
// a dump of thousands of process images does not walk each one again. An entry is used
// while it is younger than kResolvedMs and its host path still exists; a better match that
// appears meanwhile (an exact name created beside a case-insensitive one) is seen once the
// entry expires.
constexpr std::int64_t kResolvedMs = 1000;
constexpr std::size_t kMaxResolved = 16384;

struct ResolvedEntry {
    std::string hostPath;
    std::int64_t at = 0;
    mode_t mode = 0;  // type at the last look, 0 when not looked at yet
};

struct ResolvedCache {
    std::mutex mutex;
    std::unordered_map<std::string, ResolvedEntry> paths;
};

ResolvedCache& Resolved() {
    static ResolvedCache* cache = new ResolvedCache;  // outlives every thread
    return *cache;
}

// Directory times come from a coarse clock: a directory whose times are this old has not
// changed since, or a later change would have moved them.
bool Settled(const struct stat& st) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return st.st_mtim.tv_sec + 2 < now.tv_sec && st.st_ctim.tv_sec + 2 < now.tv_sec;
}

bool SameTimes(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Paths found missing, so that the image paths of processes whose files are gone do not walk
// their directories on every pass: the path as written -> the host path reached and the
// directory that lacked the next component, as it was then. An entry stands while it is
// younger than kResolvedMs and that directory, settled when the entry was made, is unchanged.
struct MissingEntry {
    std::string hostPath;
    std::string dir;
    struct stat dirInfo {};
    std::int64_t at = 0;
};

struct MissingCache {
    std::mutex mutex;
    std::unordered_map<std::string, MissingEntry> paths;
};

MissingCache& Missing() {
    static MissingCache* cache = new MissingCache;  // outlives every thread
    return *cache;
}

// What a resolution asks of the files: the disk itself (on a helper), or only what the
// kernel already holds; then a step that only the disk can answer stops it.
struct Disk {
    bool kernelOnly = false;
    bool stopped = false;

    // lstat, or stat when `follow`; false when there is no such file, or when stopped. st
    // is filled unless only the kernel is asked and no facts are wanted.
    bool Stat(const std::string& path, bool follow, struct stat& st, bool facts = true) {
        if (!kernelOnly) {
            return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
        }
        switch (FileLook::InKernelCache(path, follow, facts ? &st : nullptr)) {
            case FileLook::Cached::Found:
                return true;
            case FileLook::Cached::Missing:
                return false;
            case FileLook::Cached::Unknown:
                break;
        }
        stopped = true;
        return false;
    }
};

bool KnownMissing(const std::string& direct, std::int64_t now, std::string& hostPath, Disk& disk) {
    auto& missing = Missing();
    MissingEntry entry;
    {
        std::lock_guard lock(missing.mutex);
        auto it = missing.paths.find(direct);
        if (it == missing.paths.end()) return false;
        if (now - it->second.at >= kResolvedMs) {
            missing.paths.erase(it);
            return false;
        }
        entry = it->second;
    }
    struct stat st {};
    if (!disk.Stat(entry.dir, true, st) || !SameTimes(st, entry.dirInfo)) return false;
    hostPath = std::move(entry.hostPath);
    return true;
}

void RememberMissing(const std::string& direct, const std::string& hostPath, const std::string& dir,
                     const struct stat& dirInfo, std::int64_t now) {
    if (dirInfo.st_ino == 0 || !Settled(dirInfo)) return;
    auto& missing = Missing();
    std::lock_guard lock(missing.mutex);
    if (missing.paths.size() >= kMaxResolved) missing.paths.clear();
    missing.paths[direct] = {hostPath, dir, dirInfo, now};
}

std::int64_t NowMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool ReadListing(const std::string& dir, DirListing& listing) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& name : names) listing.byFold.emplace(FoldName(name), std::move(name));
    return true;
}

// Finds the entry of dir whose name equals name but for case. dirInfo gets what stat said
// of dir (st_ino 0 when it could not be read). When only the kernel is asked, a listing
// that is not kept stops the resolution.
bool LookupCaseInsensitive(const std::string& dir, const std::string& name, std::string& found,
                           struct stat& dirInfo, Disk& disk) {
    dirInfo = {};
    struct stat st {};
    if (!disk.Stat(dir, true, st) || !S_ISDIR(st.st_mode)) return false;
    dirInfo = st;
    const std::u16string key = FoldName(name);
    auto& cache = Cache();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.dirs.find(dir);
        if (it != cache.dirs.end()) {
            const auto& l = it->second;
            if (l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
                l.mtime.tv_nsec == st.st_mtim.tv_nsec && l.ctime.tv_sec == st.st_ctim.tv_sec &&
                l.ctime.tv_nsec == st.st_ctim.tv_nsec) {
                auto hit = l.byFold.find(key);
                if (hit == l.byFold.end()) return false;
                found = hit->second;
                return true;
            }
        }
    }
    if (disk.kernelOnly) {
        disk.stopped = true;
        return false;
    }
    DirListing listing;
    listing.dev = st.st_dev;
    listing.ino = st.st_ino;
    listing.mtime = st.st_mtim;
    listing.ctime = st.st_ctim;
    if (!ReadListing(dir, listing)) return false;
    auto hit = listing.byFold.find(key);
    const bool ok = hit != listing.byFold.end();
    if (ok) found = hit->second;
    // A listing is kept only when the directory has settled.
    if (Settled(st)) {
        std::lock_guard lock(cache.mutex);
        if (cache.dirs.size() >= kMaxCachedDirs) cache.dirs.clear();
        cache.dirs[dir] = std::move(listing);
    }
    return ok;
}

std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string WorkingDirectory() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

bool IsDrivePrefix(std::u16string_view p) {
    return p.size() >= 2 && p[1] == u':' &&
           ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'));
}

bool ResolveOnDisk(const std::string& base, const std::vector<std::string>& parts,
                   const std::string& direct, bool trustCache, bool factsWanted,
                   std::string& hostPath, ResolvedInfo& result, Disk& disk);

}  // namespace

bool ResolveHostPath(std::u16string_view path, std::string& hostPath, DWORD& error) {
    ResolvedInfo result;
    return ResolveHostPathInfo(path, hostPath, error, result);
}

bool ResolveHostPathInfo(std::u16string_view path, std::string& hostPath, DWORD& error,
                         ResolvedInfo& result, bool trustCache, bool factsWanted) {
    result = ResolvedInfo{};
    std::u16string p(path);
    std::replace(p.begin(), p.end(), u'/', u'\\');
    if (p.empty() || p.find(u'\0') != std::u16string::npos) {
        error = p.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME;
        return false;
    }
    std::string base;
    std::u16string rest;
    bool relative = false;
    if (IStartsWith(p, u"\\\\?\\") || IStartsWith(p, u"\\??\\") || IStartsWith(p, u"\\\\.\\")) {
        std::u16string r = p.substr(4);
        if (IStartsWith(r, u"UNC\\")) {
            error = ERROR_BAD_NETPATH;
            return false;
        }
        if (IStartsWith(r, u"GLOBALROOT\\")) {
            p = r.substr(10);
        } else if (IsDrivePrefix(r) || IStartsWith(r, u"Volume{")) {
            p = r;
        } else {
            error = ERROR_FILE_NOT_FOUND;
            return false;
        }
    }
    if (IStartsWith(p, u"Volume{") || IStartsWith(p, u"\\Device\\")) {
        const std::size_t nameStart = p[0] == u'\\' ? 8 : 0;
        const std::size_t slash = p.find(u'\\', nameStart);
        VolumeInfo volume;
        if (!FindVolume(p.substr(nameStart, slash - nameStart), volume) ||
            volume.mountPoints.empty()) {
            error = ERROR_PATH_NOT_FOUND;
            return false;
        }
        base = volume.mountPoints.front();
        rest = slash == std::u16string::npos ? u"" : p.substr(slash);
    } else if (IStartsWith(p, u"\\\\")) {
        error = ERROR_BAD_NETPATH;
        return false;
    } else if (IsDrivePrefix(p)) {
        if (FoldCase(p[0]) != u'C') {
            error = ERROR_PATH_NOT_FOUND;
            return false;
        }
        rest = p.substr(2);
        relative = rest.empty() || rest[0] != u'\\';
        base = relative ? WorkingDirectory() : "/";
    } else if (p[0] == u'\\') {
        base = "/";
        rest = p;
    } else {
        base = WorkingDirectory();
        rest = p;
        relative = true;
    }

    // Lexical clean-up first, as Windows does: "." and ".." never reach the disk. A relative
    // path is joined to the working directory before that, so a leading ".." leaves it;
    // nothing leaves the root of the drive or of a volume.
    std::vector<std::string> parts;
    if (base != "/" && relative) {
        std::size_t from = 1;
        while (from < base.size()) {
            std::size_t cut = base.find('/', from);
            if (cut == std::string::npos) cut = base.size();
            if (cut > from) parts.push_back(base.substr(from, cut - from));
            from = cut + 1;
        }
        base = "/";
    }
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(u'\\', start);
        if (end == std::u16string::npos) end = rest.size();
        std::u16string_view comp(rest.data() + start, end - start);
        if (comp == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!comp.empty() && comp != u".") {
            parts.push_back(Utf16To8(comp));
        }
        start = end + 1;
    }

    std::string direct = base;
    for (const auto& part : parts) direct = Join(direct, part);
    if (parts.empty()) {
        hostPath = direct;
        return true;
    }
    // From what the kernel holds first; else any file system may not answer: it is asked on
    // a helper, waited for a bounded time.
    Disk kernel{true};
    if (ResolveOnDisk(base, parts, direct, trustCache, factsWanted, hostPath, result, kernel))
        return true;
    result = ResolvedInfo{};
    struct Found {
        std::string hostPath;
        ResolvedInfo result;
    };
    auto found = FileLook::RunBounded<Found>(
        direct, std::function<Found()>([base, parts, direct, trustCache] {
            Found f;
            Disk disk;
            ResolveOnDisk(base, parts, direct, trustCache, true, f.hostPath, f.result, disk);
            return f;
        }));
    if (!found) {
        error = ERROR_NOT_READY;
        return false;
    }
    hostPath = std::move(found->hostPath);
    result = found->result;
    return true;
}

namespace {

// Resolves the parts below base on the disk (direct: them joined as written). False only
// when the disk was stopped: nothing was found then.
bool ResolveOnDisk(const std::string& base, const std::vector<std::string>& parts,
                   const std::string& direct, bool trustCache, bool factsWanted,
                   std::string& hostPath, ResolvedInfo& result, Disk& disk) {
    struct stat st {};
    auto& resolved = Resolved();
    const std::int64_t now = NowMs();
    // Whether a stat that found the file also said what it is.
    const bool filled = factsWanted || !disk.kernelOnly;
    {
        std::unique_lock lock(resolved.mutex);
        auto it = resolved.paths.find(direct);
        if (it != resolved.paths.end() && now - it->second.at < kResolvedMs) {
            std::string found = it->second.hostPath;
            if (trustCache && S_ISREG(it->second.mode)) {
                result.known = true;
                result.trusted = true;
                result.exists = true;
                result.info.st_mode = it->second.mode;
                hostPath = std::move(found);
                return true;
            }
            lock.unlock();
            if (disk.Stat(found, false, st, factsWanted)) {
                result.exists = true;
                if (filled) {
                    result.known = !S_ISLNK(st.st_mode);
                    if (result.known) result.info = st;
                    lock.lock();
                    auto again = resolved.paths.find(direct);
                    if (again != resolved.paths.end() && again->second.hostPath == found)
                        again->second.mode = result.known ? st.st_mode : 0;
                }
                hostPath = std::move(found);
                return true;
            }
            if (disk.stopped) return false;
        }
    }
    if (disk.Stat(direct, false, st, factsWanted)) {
        hostPath = direct;
        result.exists = true;
        if (filled) {
            result.known = !S_ISLNK(st.st_mode);
            if (result.known) result.info = st;
        }
        return true;
    }
    if (disk.stopped) return false;
    if (KnownMissing(direct, now, hostPath, disk)) return true;
    if (disk.stopped) return false;
    std::string current = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string next = Join(current, parts[i]);
        if (disk.Stat(next, false, st, false)) {
            current = std::move(next);
            continue;
        }
        if (disk.stopped) return false;
        std::string found;
        struct stat dirInfo {};
        if (LookupCaseInsensitive(current, parts[i], found, dirInfo, disk)) {
            current = Join(current, found);
            continue;
        }
        if (disk.stopped) return false;
        const std::string dir = current;
        for (std::size_t j = i; j < parts.size(); ++j) current = Join(current, parts[j]);
        RememberMissing(direct, current, dir, dirInfo, now);
        hostPath = current;
        return true;
    }
    {
        std::lock_guard lock(resolved.mutex);
        if (resolved.paths.size() >= kMaxResolved) resolved.paths.clear();
        resolved.paths[direct] = {current, now};
    }
    hostPath = current;
    result.exists = true;
    return true;
}

}  // namespace

std::string ToHostPath(std::u16string_view path) {
    std::string host;
    DWORD error = 0;
    return ResolveHostPath(path, host, error) ? host : std::string{};
}

std::string ToHostPath(std::string_view utf8Path) {
    return ToHostPath(Utf8To16(utf8Path));
}

std::u16string FromHostPath(std::string_view hostPath) {
    if (hostPath.empty()) return {};
    std::string absolute(hostPath);
    if (absolute[0] != '/') absolute = Join(WorkingDirectory(), absolute);
    // A backslash separates names in a Windows path: a host name holding one has no Windows
    // form, and any form given it would name another path ("bs\x" is "bs/x").
    if (absolute.find('\\') != std::string::npos) return {};
    std::u16string text = u"C:" + Utf8To16(absolute);
    std::replace(text.begin(), text.end(), u'/', u'\\');
    return text;
}

}  // namespace WinApi
