/*
 * Answers LSA logon-session and WTS session queries from the host. When sessions.json in the state
 * directory can be read, it is the whole source. Otherwise the source is the services session plus
 * logins from the utmp file that utmp.json names, else logind's session files, else the default
 * utmp. ReadSnapshot indexes one read by session id and by logon id and keeps it as the latest
 * read. The enumeration calls always read afresh, while per-session queries reuse the latest read
 * as long as the stat stamps of the source are unchanged. Every returned buffer is one malloc
 * block, and LsaFreeReturnBuffer or WTSFreeMemory frees it.
 */
#include "winapi/sessions.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "procfs.h"
#include "sessionsource.h"
#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// The FILETIME tick count, in 100 ns units, at the Unix epoch.
constexpr std::uint64_t kEpochTicks = 116444736000000000ull;
// sessions.json is read only up to 1 MiB.
constexpr std::size_t kMaxSessionsFile = 1u << 20;
// LowPart of the well-known SYSTEM logon id.
constexpr DWORD kSystemLogon = 0x3e7;
const char* const kDefaultUtmp = "/var/run/utmp";

// Host sources leave inLsa and inWts true; only sessions.json rows can clear them, which hides a
// session from the LSA or the WTS listing.
struct HostSession {
    std::string identity;  // what the login is: stable for its life, never another's
    DWORD sessionId = 0;
    LUID luid{0, 0};
    std::string user;
    std::string domain;
    std::string sid;
    ULONG logonType = 0;
    std::uint64_t logonTime = 0;  // FILETIME ticks; 0 when unknown
    std::string station;
    int state = WTSDisconnected;
    bool inLsa = true;
    bool inWts = true;
};

// For example, 1 second gives 10000000 plus kEpochTicks; 0 or a negative value gives 0, meaning
// unknown.
std::uint64_t TicksFromUnix(std::int64_t seconds) {
    return seconds <= 0 ? 0 : (static_cast<std::uint64_t>(seconds) * 10000000ull) + kEpochTicks;
}

// Windows always has the services session and the SYSTEM logon.
void AddSystemSessions(std::vector<HostSession>& sessions) {
    // sessionId stays 0 and logonType stays 0 for the services session.
    HostSession system;
    system.identity = "services";
    system.luid = {kSystemLogon, 0};
    system.user = "SYSTEM";
    system.domain = "NT AUTHORITY";
    system.sid = "S-1-5-18";
    // The boot time process creation times count from, which a clock step does not move.
    const std::uint64_t boot = ProcFs::BootTimeSeconds();
    // A boot time too large for int64 is reported as unknown (0).
    system.logonTime = boot > INT64_MAX ? 0 : TicksFromUnix(static_cast<std::int64_t>(boot));
    system.station = "Services";
    system.state = WTSDisconnected;
    sessions.push_back(system);
}

// One host read resolves each user once.
class UserCache {
public:
    // A uid with no passwd entry, or one whose record does not fit the 16 KiB buffer, is named by
    // its number (uid 1000 gives "1000"), and that fallback is cached too.
    std::string NameOf(std::uint32_t uid) {
        auto it = names_.find(uid);
        if (it != names_.end()) return it->second;
        std::vector<char> buffer(16384);
        struct passwd pw {};
        struct passwd* result = nullptr;
        std::string name = std::to_string(uid);
        if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == 0 && result)
            name = result->pw_name;
        return names_.emplace(uid, name).first->second;
    }
    // An unknown user gets an empty SID, which LsaGetLogonSessionData turns into a null Sid.
    std::string SidOf(const std::string& user) {
        auto it = sids_.find(user);
        if (it != sids_.end()) return it->second;
        std::vector<char> buffer(16384);
        struct passwd pw {};
        struct passwd* result = nullptr;
        std::string sid;
        if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &result) == 0 && result)
            sid = SidTextForUid(result->pw_uid);
        return sids_.emplace(user, sid).first->second;
    }

private:
    std::map<std::uint32_t, std::string> names_;
    std::map<std::string, std::string> sids_;
};

// Accepts 1 to 10 decimal digits up to UINT32_MAX: "42" gives 42, while "4294967296", "-1" and ""
// give nothing. Leading zeros are allowed here.
std::optional<std::uint32_t> ParseUnsigned(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Deterministic across runs and processes, so an identity always hashes to the same session and
// logon ids.
std::uint64_t Hash(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, then a finalising mix
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// Hashed session ids lie in [kHashedFirst, kHashedFirst + kHashedSpan), clear of the numbers
// logind's names give and below 2^31, as the process list reports them signed.
constexpr DWORD kHashedFirst = 0x60000000u;
// The largest hashed id is 0x60000000 + 0x1FFFFFFE = 0x7FFFFFFE, just below 2^31.
constexpr DWORD kHashedSpan = 0x1FFFFFFFu;

// The "session\n" prefix keeps this hash apart from LogonIdOf's hash of the same identity.
DWORD HashedSessionId(const std::string& identity) {
    return kHashedFirst + static_cast<DWORD>(Hash("session\n" + identity) % kHashedSpan);
}

// A login's logon id: a 62-bit hash of its identity, its high part never 0, so it is none
// of the well-known logons (SYSTEM's 0x3e7 and the like).
LUID LogonIdOf(const std::string& identity) {
    const std::uint64_t h = Hash("logon\n" + identity);
    // LowPart takes the low 32 bits and HighPart takes bits 33 to 63, which is at most 31 bits, so
    // HighPart is never negative, and the forced low bit keeps it from being 0.
    return {static_cast<DWORD>(h), static_cast<LONG>((h >> 33) | 1u)};
}

// Session ids of utmp logins: the hash of the identity, unless a login still present already
// holds that number; then the next free one, kept for the login's life.
class UtmpIds {
public:
    // Works in two passes over the logins from first onward. The first pass gives back ids that
    // live_ remembers from the last read. The second hashes each remaining identity and probes
    // linearly within the span. live_ is then replaced, so a login missing from this read loses
    // its id.
    void Assign(std::vector<HostSession>& sessions, std::size_t first) {
        std::lock_guard lock(mutex_);
        std::map<std::string, DWORD> next;
        std::set<DWORD> taken;
        std::vector<bool> assigned(sessions.size(), false);
        for (std::size_t i = first; i < sessions.size(); ++i) {
            auto it = live_.find(sessions[i].identity);
            // An id already claimed earlier in this pass is not given twice; that login falls to
            // the second pass.
            if (it == live_.end() || taken.count(it->second) != 0) continue;
            sessions[i].sessionId = it->second;
            taken.insert(it->second);
            next[sessions[i].identity] = it->second;
            assigned[i] = true;
        }
        // Every other login gets a number of its own, never 0 (the services session).
        for (std::size_t i = first; i < sessions.size(); ++i) {
            if (assigned[i]) continue;
            DWORD id = HashedSessionId(sessions[i].identity);
            while (taken.count(id) != 0) id = kHashedFirst + (id - kHashedFirst + 1) % kHashedSpan;
            sessions[i].sessionId = id;
            taken.insert(id);
            next.emplace(sessions[i].identity, id);
        }
        live_ = std::move(next);
    }

private:
    std::mutex mutex_;
    std::map<std::string, DWORD> live_;  // the logins of the last read
};

UtmpIds& LiveUtmpIds() {
    static auto* ids = new UtmpIds;
    return *ids;
}

// Remote sessions are named by their id, as Windows names its RDP stations.
std::string RemoteStation(DWORD sessionId) {
    // Session 5 gives "RDP-Tcp#5".
    return "RDP-Tcp#" + std::to_string(sessionId);
}

// logind's session files: KEY=VALUE lines.
bool ReadLogindSessions(std::vector<HostSession>& sessions, UserCache& users,
                        const std::string& domain) {
    // Returns false only when the directory is missing, which makes the caller fall back to utmp;
    // an empty directory returns true with no logins.
    const std::string dir = "/run/systemd/sessions";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return false;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find('.') == std::string::npos && entry.is_regular_file(ec)) names.push_back(name);
    }
    // Sorting keeps the order of sessions the same from one read to the next.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // Files are read only up to 64 KiB, and an unreadable file is skipped.
        const auto text = ReadTextFile(dir + "/" + name, 65536);
        if (!text) continue;
        std::map<std::string, std::string> keys;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            // A later repeat of a key wins, lines without '=' are ignored, and a value keeps
            // everything after the first '='.
            if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // keys["UID"] is empty when absent, so a file without a valid UID is skipped.
        const auto uid = ParseUnsigned(keys["UID"]);
        if (!uid) continue;
        HostSession session;
        session.identity = "logind:" + name;
        session.sessionId = SessionSource::LogindSessionId(name);
        session.luid = LogonIdOf(session.identity);
        session.user = keys.count("USER") ? keys["USER"] : users.NameOf(*uid);
        session.domain = domain;
        session.sid = SidTextForUid(*uid);
        const bool remote = keys["REMOTE"] == "1" || keys["REMOTE"] == "yes";
        // 10 is the remote interactive logon type and 2 the local interactive one.
        session.logonType = remote ? 10 : 2;
        const std::string realtime = keys["REALTIME"];
        // REALTIME is in microseconds; it must be all digits and short enough for stoull, and
        // "2500000" gives 2 seconds.
        if (!realtime.empty() && realtime.size() < 20 &&
            realtime.find_first_not_of("0123456789") == std::string::npos)
            session.logonTime =
                TicksFromUnix(static_cast<std::int64_t>(std::stoull(realtime) / 1000000));
        session.station = remote ? RemoteStation(session.sessionId)
                                 : (keys["TTY"].empty() ? "Console" : keys["TTY"]);
        // Counts as active when either ACTIVE=1 or STATE=active.
        session.state =
            keys["ACTIVE"] == "1" || keys["STATE"] == "active" ? WTSActive : WTSDisconnected;
        sessions.push_back(session);
    }
    return true;
}

// utmp.json: {"path": "/tmp/t/utmp"}; a text path, else nothing.
std::string ParseUtmpPath(const std::string& text) {
    // Any parse error, a root that is not an object, or a path that is not text gives an empty
    // path, which means no utmp file is configured.
    try {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        if (!root || !root->has("path") || !root->get("path").isString()) return {};
        return root->getValue<std::string>("path");
    } catch (const Poco::Exception&) {
        return {};
    } catch (const std::exception&) {
        return {};
    }
}

// The utmp file named by utmp.json, empty without one.
std::string ConfiguredUtmpPath() {
    static auto* file = new StateFile<std::string>("utmp.json", &ParseUtmpPath, 100);
    return *file->Get();
}

// utmp's char fields need not end in a null: "tty1" in a 32-byte field gives "tty1", and a full
// field gives all 32 bytes.
std::string FixedText(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// utmp's user processes, one session each. A login is its record: the record's place in the
// file (a login is written in place for its life) with its id, line and start time, so a
// slot that another login takes later is another session, and two records alike are two.
void ReadUtmpSessions(std::vector<HostSession>& sessions, const std::string& path, UserCache& users,
                      const std::string& domain) {
    // Marks where this read's utmp logins begin, so id assignment and the station fix-up touch
    // only them.
    const std::size_t first = sessions.size();
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; fstat then rejects anything but
    // a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // Read in blocks, not a record per call.
    std::vector<utmpx> records(256);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, records.data(), records.size() * sizeof(utmpx));
        if (n <= 0) break;
        const std::size_t count = static_cast<std::size_t>(n) / sizeof(utmpx);
        // total counts every record, user or not, and is both the 4096-record cap and the record's
        // position in its identity.
        for (std::size_t i = 0; i < count && total < 4096; ++i, ++total) {
            const utmpx& record = records[i];
            if (record.ut_type != USER_PROCESS) continue;
            HostSession session;
            const std::string line = FixedText(record.ut_line, sizeof record.ut_line);
            // Record 3 with id "ts/1", line "pts/1" and time 100 s 250 µs gives
            // "utmp:3\nts/1\npts/1\n100.250".
            session.identity = "utmp:" + std::to_string(total) + "\n" +
                               FixedText(record.ut_id, sizeof record.ut_id) + "\n" + line + "\n" +
                               std::to_string(record.ut_tv.tv_sec) + "." +
                               std::to_string(record.ut_tv.tv_usec);
            session.luid = LogonIdOf(session.identity);
            session.user = FixedText(record.ut_user, sizeof record.ut_user);
            session.domain = domain;
            session.sid = users.SidOf(session.user);
            const std::string host = FixedText(record.ut_host, sizeof record.ut_host);
            // A login with a host is taken as remote.
            session.logonType = host.empty() ? 2 : 10;
            session.logonTime = TicksFromUnix(record.ut_tv.tv_sec);
            session.station = line;
            session.state = WTSActive;
            sessions.push_back(session);
        }
        // A partial record can only be the file's end; nothing after it would line up.
        if (total >= 4096 || static_cast<std::size_t>(n) % sizeof(utmpx) != 0) break;
    }
    ::close(fd);
    // Ids are assigned only after the whole file is read, and remote station names wait for those
    // ids.
    LiveUtmpIds().Assign(sessions, first);
    for (std::size_t i = first; i < sessions.size(); ++i) {
        if (sessions[i].logonType == 10) sessions[i].station = RemoteStation(sessions[i].sessionId);
    }
}

// Only a non-negative integer counts; a missing key, a fraction such as 1.5, a negative number or
// a failed conversion all give fallback.
std::uint64_t NumberOr(const Poco::JSON::Object::Ptr& object, const std::string& key,
                       std::uint64_t fallback) {
    if (!object->has(key)) return fallback;
    try {
        const Poco::Dynamic::Var value = object->get(key);
        if (!value.isInteger()) return fallback;
        const std::int64_t number = value.convert<std::int64_t>();
        return number < 0 ? fallback : static_cast<std::uint64_t>(number);
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

std::string TextOr(const Poco::JSON::Object::Ptr& object, const std::string& key) {
    if (!object->has(key)) return {};
    try {
        return object->getValue<std::string>(key);
    } catch (const Poco::Exception&) {
        return {};
    }
}

// sessions.json: [{"session": 1, "logonId": 4096, "logonIdHigh": 0, "user": "ann",
// "domain": "HOST", "sid": "S-1-5-...", "logonType": 2, "logonTime": <FILETIME ticks>,
// "station": "Console", "state": 0, "lsa": true, "wts": true}, ...]
std::optional<std::vector<HostSession>> ReadStateSessions() {
    // Gives nothing only when the file cannot be read, which leads to the host sources. A file
    // that fails to parse gives an empty list, which means no sessions at all rather than a
    // fallback.
    const auto text = ReadTextFile(StateDirectory() + "/sessions.json", kMaxSessionsFile);
    if (!text) return std::nullopt;
    std::vector<HostSession> sessions;
    try {
        Poco::JSON::Parser parser;
        const auto rows = parser.parse(*text).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; rows && i < rows->size(); ++i) {
            const auto row = rows->getObject(static_cast<unsigned>(i));
            if (!row) continue;
            HostSession session;
            session.sessionId = static_cast<DWORD>(
                std::min<std::uint64_t>(NumberOr(row, "session", 0), UINT32_MAX));
            // The identity comes from the id alone, so two rows with the same session id count as
            // the same session.
            session.identity = "state:" + std::to_string(session.sessionId);
            session.luid.LowPart = static_cast<DWORD>(
                std::min<std::uint64_t>(NumberOr(row, "logonId", 0), UINT32_MAX));
            session.luid.HighPart = static_cast<LONG>(
                std::min<std::uint64_t>(NumberOr(row, "logonIdHigh", 0), INT32_MAX));
            session.user = TextOr(row, "user");
            session.domain = TextOr(row, "domain");
            session.sid = TextOr(row, "sid");
            session.logonType = static_cast<ULONG>(
                std::min<std::uint64_t>(NumberOr(row, "logonType", 0), UINT32_MAX));
            session.logonTime = NumberOr(row, "logonTime", 0);
            session.station = TextOr(row, "station");
            session.state = static_cast<int>(
                std::min<std::uint64_t>(NumberOr(row, "state", WTSDisconnected), 1000));
            // A row without "lsa" or "wts" is listed in that view.
            session.inLsa = !row->has("lsa") || row->optValue<bool>("lsa", true);
            session.inWts = !row->has("wts") || row->optValue<bool>("wts", true);
            sessions.push_back(session);
        }
    } catch (const Poco::Exception&) {
        return std::vector<HostSession>{};
    } catch (const std::exception&) {
        return std::vector<HostSession>{};
    }
    return sessions;
}

// Counts reads of the source; Reads exposes it so tests can tell a reused snapshot from a fresh
// read.
std::atomic<std::uint64_t> sourceReads{0};

// One read of the sessions source: sessions.json, else the host's logins.
std::vector<HostSession> ReadSessions() {
    ++sourceReads;
    // sessions.json replaces the host view whole; no services session is added to it.
    if (auto seeded = ReadStateSessions()) return *seeded;
    std::vector<HostSession> sessions;
    AddSystemSessions(sessions);
    UserCache users;
    const std::string domain = MachineDomainName();
    // A utmp file named in the state is read even where logind keeps sessions.
    const std::string utmp = ConfiguredUtmpPath();
    // A configured utmp path skips logind entirely, and the default utmp is read only when
    // logind's directory is missing.
    if (!utmp.empty()) {
        ReadUtmpSessions(sessions, utmp, users, domain);
    } else if (!ReadLogindSessions(sessions, users, domain)) {
        ReadUtmpSessions(sessions, kDefaultUtmp, users, domain);
    }
    return sessions;
}

// A file or directory as stat sees it; any change of it changes this.
struct PathStamp {
    // A missing path leaves exists false and every field 0, so a path that appears or vanishes
    // changes the stamp.
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime = 0, ctime = 0;  // nanoseconds

    static PathStamp Of(const std::string& path) {
        PathStamp stamp;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return stamp;
        stamp.exists = true;
        stamp.dev = st.st_dev;
        stamp.ino = st.st_ino;
        stamp.size = static_cast<std::uint64_t>(st.st_size);
        stamp.mtime = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
        stamp.ctime = st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec;
        return stamp;
    }
    bool operator==(const PathStamp&) const = default;
};

// What a read of the source depends on. logind replaces its session files whole, so a
// change shows on their directory.
struct SourceStamp {
    // The paths are part of the stamp, so pointing to another state directory or utmp file forces
    // a fresh read even if the files look alike.
    std::string stateDirectory;
    std::string utmpPath;
    PathStamp seeded, logind, utmp;

    static SourceStamp Now() {
        SourceStamp stamp;
        stamp.stateDirectory = StateDirectory();
        stamp.utmpPath = SessionSource::UtmpPath();
        stamp.seeded = PathStamp::Of(stamp.stateDirectory + "/sessions.json");
        stamp.logind = PathStamp::Of("/run/systemd/sessions");
        stamp.utmp = PathStamp::Of(stamp.utmpPath);
        return stamp;
    }
    bool operator==(const SourceStamp&) const = default;
};

// One read of the source with its sessions indexed by id, shared by the enumeration that
// made it and the per-session calls after it.
struct Snapshot {
    // Both maps hold the index of the first session with each key; later duplicates stay in
    // sessions, where enumeration lists them, but lookups never reach them.
    SourceStamp stamp;
    std::vector<HostSession> sessions;
    std::map<DWORD, std::size_t> wts;                   // session id -> first listed
    std::map<std::pair<LONG, DWORD>, std::size_t> lsa;  // logon id -> first listed

    const HostSession* Terminal(DWORD id) const {
        const auto it = wts.find(id);
        return it == wts.end() ? nullptr : &sessions[it->second];
    }
    const HostSession* Logon(const LUID& luid) const {
        const auto it = lsa.find({luid.HighPart, luid.LowPart});
        return it == lsa.end() ? nullptr : &sessions[it->second];
    }
};

struct LatestSnapshot {
    std::mutex mutex;
    // Shared ownership lets a caller keep using its snapshot after another read replaces the
    // latest one.
    std::shared_ptr<const Snapshot> snapshot;
};

LatestSnapshot& Latest() {
    static auto* latest = new LatestSnapshot;
    return *latest;
}

// A fresh read of the source, kept for the calls that follow.
std::shared_ptr<const Snapshot> ReadSnapshot() {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->stamp = SourceStamp::Now();  // before the read: a change during it shows later
    snapshot->sessions = ReadSessions();
    for (std::size_t i = 0; i < snapshot->sessions.size(); ++i) {
        const HostSession& session = snapshot->sessions[i];
        // emplace keeps the first session listed under an id.
        if (session.inWts) snapshot->wts.emplace(session.sessionId, i);
        if (session.inLsa)
            snapshot->lsa.emplace(std::pair(session.luid.HighPart, session.luid.LowPart), i);
    }
    auto& latest = Latest();
    std::lock_guard lock(latest.mutex);
    // Whichever read finishes last becomes the latest, even if it started earlier.
    latest.snapshot = snapshot;
    return snapshot;
}

// The last read while the source stands as it was then, else a fresh one.
std::shared_ptr<const Snapshot> CurrentSnapshot() {
    // Stats the source outside the lock and reuses the latest read only if every stamp field and
    // path match.
    const SourceStamp now = SourceStamp::Now();
    {
        auto& latest = Latest();
        std::lock_guard lock(latest.mutex);
        if (latest.snapshot && latest.snapshot->stamp == now) return latest.snapshot;
    }
    return ReadSnapshot();
}

// HighPart 0 and LowPart 0x3e7 give "00000000:000003e7", the key used for fault injection.
std::string LuidText(const LUID& luid) {
    char text[32];
    std::snprintf(text, sizeof text, "%08x:%08x", static_cast<unsigned>(luid.HighPart),
                  luid.LowPart);
    return text;
}

// One block: the fixed record, then its texts and SID. Texts are counted and carry no
// terminator, as LSA does not promise one.
class Block {
public:
    // The fixed record is rounded up to 8 bytes (50 becomes 56), so the first text starts after
    // it.
    explicit Block(std::size_t fixed) : bytes_((fixed + 7) / 8 * 8, 0) {}
    // Pads to align, then returns an offset rather than a pointer, because the vector may move as
    // it grows.
    std::size_t Add(const void* data, std::size_t size, std::size_t align) {
        while (bytes_.size() % align != 0) bytes_.push_back(0);
        const std::size_t at = bytes_.size();
        const auto* p = static_cast<const BYTE*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
        return at;
    }
    // One malloc block means a single free, through LsaFreeReturnBuffer or WTSFreeMemory, releases
    // the record and all its texts.
    BYTE* Release() const {
        // An empty list is still a block of its own (malloc(0) may give null).
        auto* block = static_cast<BYTE*>(std::malloc(std::max<std::size_t>(1, bytes_.size())));
        if (block != nullptr && !bytes_.empty()) std::memcpy(block, bytes_.data(), bytes_.size());
        return block;
    }

private:
    std::vector<BYTE> bytes_;
};

}  // namespace

// Always reads the source afresh, which also refreshes the snapshot that the following
// LsaGetLogonSessionData calls reuse. The outputs are cleared before the fault check, so any
// failure leaves them null and 0. An empty result is still a non-null allocation with a count of
// 0.
NTSTATUS LsaEnumerateLogonSessions(ULONG* LogonSessionCount, PLUID* LogonSessionList) {
    if (LogonSessionCount == nullptr || LogonSessionList == nullptr)
        return static_cast<NTSTATUS>(0xC000000D);  // STATUS_INVALID_PARAMETER
    *LogonSessionList = nullptr;
    *LogonSessionCount = 0;
    if (auto error = Faults::Check("LsaEnumerateLogonSessions"))
        return static_cast<NTSTATUS>(*error);
    std::vector<LUID> luids;
    for (const auto& session : ReadSnapshot()->sessions) {
        if (session.inLsa) luids.push_back(session.luid);
    }
    auto* list =
        static_cast<LUID*>(std::malloc(std::max<std::size_t>(1, luids.size()) * sizeof(LUID)));
    if (list == nullptr) return static_cast<NTSTATUS>(0xC0000017);  // STATUS_NO_MEMORY
    std::copy(luids.begin(), luids.end(), list);
    *LogonSessionList = list;
    *LogonSessionCount = static_cast<ULONG>(luids.size());
    return STATUS_SUCCESS;
}

// Finds the LUID in the current snapshot and builds one block: the fixed record, the UTF-16 user,
// domain and "Negotiate", then the binary SID aligned to 4. The record's pointers all point into
// that block.
NTSTATUS LsaGetLogonSessionData(PLUID LogonId, PSECURITY_LOGON_SESSION_DATA* ppLogonSessionData) {
    if (LogonId == nullptr || ppLogonSessionData == nullptr)
        return static_cast<NTSTATUS>(0xC000000D);
    *ppLogonSessionData = nullptr;
    if (auto error = Faults::Check("LsaGetLogonSessionData", LuidText(*LogonId)))
        return static_cast<NTSTATUS>(*error);
    const auto snapshot = CurrentSnapshot();
    if (const HostSession* found = snapshot->Logon(*LogonId)) {
        const HostSession& session = *found;
        Block block(sizeof(SECURITY_LOGON_SESSION_DATA));
        struct Text {
            std::u16string wide;
            std::size_t at = 0;
        };
        Text user{Utf8To16(session.user)}, domain{Utf8To16(session.domain)}, package{u"Negotiate"};
        // Only offsets are known here; pointers are set after Release, once the block's address is
        // fixed.
        for (Text* text : {&user, &domain, &package})
            text->at = block.Add(text->wide.data(), text->wide.size() * 2, 2);
        std::size_t sidAt = 0;
        // An empty or unparsable SID leaves Sid null.
        const auto sid = session.sid.empty() ? std::nullopt : SidFromText(session.sid);
        if (sid) sidAt = block.Add(sid->data(), sid->size(), 4);
        BYTE* bytes = block.Release();
        if (bytes == nullptr) return static_cast<NTSTATUS>(0xC0000017);
        auto* data = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(bytes);
        std::memset(data, 0, sizeof *data);
        data->Size = sizeof *data;
        data->LogonId = session.luid;
        auto counted = [&](LSA_UNICODE_STRING& out, const Text& text) {
            // Length counts bytes in a USHORT, so a text is cut at 0xFFFE bytes (32767
            // characters), and an empty one gets a null Buffer.
            const std::size_t size = std::min<std::size_t>(text.wide.size() * 2, 0xFFFE);
            out.Length = static_cast<USHORT>(size);
            out.MaximumLength = static_cast<USHORT>(size);
            out.Buffer = size == 0 ? nullptr : reinterpret_cast<LPWSTR>(bytes + text.at);
        };
        counted(data->UserName, user);
        counted(data->LogonDomain, domain);
        counted(data->AuthenticationPackage, package);
        data->LogonType = session.logonType;
        data->Session = session.sessionId;
        data->Sid = sid ? reinterpret_cast<PSID>(bytes + sidAt) : nullptr;
        data->LogonTime.QuadPart = static_cast<LONGLONG>(session.logonTime);
        *ppLogonSessionData = data;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_SUCH_LOGON_SESSION;
}

NTSTATUS LsaFreeReturnBuffer(LPVOID Buffer) {
    std::free(Buffer);
    return STATUS_SUCCESS;
}

// Accepts only the current server, Reserved 0 and Version 1, and reads the source afresh. The
// block holds the array of records, then the station names.
BOOL WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                           WTS_SESSION_INFOW** ppSessionInfo, DWORD* pCount) {
    if (ppSessionInfo == nullptr || pCount == nullptr || hServer != WTS_CURRENT_SERVER_HANDLE ||
        Reserved != 0 || Version != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ppSessionInfo = nullptr;
    *pCount = 0;
    if (Faults::Fail("WTSEnumerateSessionsW")) return FALSE;
    std::vector<HostSession> sessions;
    for (const auto& session : ReadSnapshot()->sessions) {
        if (session.inWts) sessions.push_back(session);
    }
    Block block(sessions.size() * sizeof(WTS_SESSION_INFOW));
    std::vector<std::size_t> stations;
    for (const auto& session : sessions) {
        std::u16string station = Utf8To16(session.station);
        // Unlike the LSA texts, station names end in a null, since pWinStationName is a plain wide
        // string.
        station.push_back(0);
        stations.push_back(block.Add(station.data(), station.size() * 2, 2));
    }
    BYTE* bytes = block.Release();
    if (bytes == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto* infos = reinterpret_cast<WTS_SESSION_INFOW*>(bytes);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        infos[i].SessionId = sessions[i].sessionId;
        infos[i].pWinStationName = reinterpret_cast<LPWSTR>(bytes + stations[i]);
        // The state is passed through as read, including any value up to 1000 from sessions.json.
        infos[i].State = static_cast<WTS_CONNECTSTATE_CLASS>(sessions[i].state);
    }
    *ppSessionInfo = infos;
    *pCount = static_cast<DWORD>(sessions.size());
    return TRUE;
}

// Uses the cached snapshot. An unknown id fails with ERROR_FILE_NOT_FOUND, and any class other
// than the three handled fails with ERROR_NOT_SUPPORTED.
BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                 LPWSTR* ppBuffer, DWORD* pBytesReturned) {
    if (ppBuffer == nullptr || pBytesReturned == nullptr || hServer != WTS_CURRENT_SERVER_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ppBuffer = nullptr;
    *pBytesReturned = 0;
    if (Faults::Fail("WTSQuerySessionInformationW", std::to_string(SessionId))) return FALSE;
    const auto snapshot = CurrentSnapshot();
    if (const HostSession* found = snapshot->Terminal(SessionId)) {
        const HostSession& session = *found;
        auto copyInto = [](WCHAR* target, std::size_t capacity, const std::string& text) {
            const std::u16string wide = Utf8To16(text);
            // Cuts the text to capacity - 1 characters and always writes a terminator: "Console"
            // into 5 characters gives "Cons".
            const std::size_t count = std::min(wide.size(), capacity - 1);
            std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(count), target);
            target[count] = 0;
        };
        if (WTSInfoClass == WTSSessionInfo) {
            auto* info = static_cast<WTSINFOW*>(std::calloc(1, sizeof(WTSINFOW)));
            if (info == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            info->State = static_cast<WTS_CONNECTSTATE_CLASS>(session.state);
            info->SessionId = session.sessionId;
            copyInto(info->WinStationName, WINSTATIONNAME_LENGTH, session.station);
            copyInto(info->Domain, DOMAIN_LENGTH, session.domain);
            copyInto(info->UserName, USERNAME_LENGTH + 1, session.user);
            info->LogonTime.QuadPart = static_cast<LONGLONG>(session.logonTime);
            // ConnectTime repeats the logon time; CurrentTime comes from the clock at each call.
            info->ConnectTime = info->LogonTime;
            info->CurrentTime.QuadPart =
                static_cast<LONGLONG>(TicksFromUnix(static_cast<std::int64_t>(std::time(nullptr))));
            *ppBuffer = reinterpret_cast<LPWSTR>(info);
            *pBytesReturned = sizeof(WTSINFOW);
            return TRUE;
        }
        if (WTSInfoClass == WTSUserName || WTSInfoClass == WTSDomainName) {
            std::u16string text =
                Utf8To16(WTSInfoClass == WTSUserName ? session.user : session.domain);
            text.push_back(0);
            // The byte count includes the terminator, so "ann" gives 8 bytes.
            auto* out = static_cast<LPWSTR>(std::malloc(text.size() * 2));
            if (out == nullptr) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            }
            std::copy(text.begin(), text.end(), out);
            *ppBuffer = out;
            *pBytesReturned = static_cast<DWORD>(text.size() * 2);
            return TRUE;
        }
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

void WTSFreeMemory(LPVOID pMemory) {
    std::free(pMemory);
}

}  // namespace WinApi

namespace WinApi::SessionSource {

// Reads the source afresh on every call. Sessions hidden from WTS are left out, logon type 10
// marks a session as remote, and any session with a user counts as logged on.
std::vector<SessionState> Current() {
    std::vector<SessionState> states;
    for (const auto& session : ReadSnapshot()->sessions) {
        if (!session.inWts) continue;
        states.push_back({session.sessionId, session.state, session.logonType == 10,
                          !session.user.empty(), session.identity, session.user});
    }
    return states;
}

DWORD LogindSessionId(const std::string& name) {
    // logind names a session by the kernel's audit session number, else "c" and a counter of
    // its own; neither is given twice within a boot.
    const bool counter = name.size() > 1 && name[0] == 'c';
    const std::string digits = counter ? name.substr(1) : name;
    const auto number = digits.starts_with('0') ? std::nullopt : ParseUnsigned(digits);
    // The ranges stay apart: "3" gives 3, "c2" gives 0x40000002, and "0", "007" or "c" fall to a
    // hash in [0x60000000, 0x7FFFFFFF). Plain numbers lie below 0x40000000 and counters below
    // 0x60000000.
    if (number && *number != 0 && !counter && *number < 0x40000000u) return *number;
    if (number && *number != 0 && counter && *number < 0x20000000u) return 0x40000000u + *number;
    return HashedSessionId("logind:" + name);
}

std::uint64_t Reads() {
    return sourceReads.load();
}

// Gives the default path when utmp.json names none, even while logind is the source, so watches
// and stamps still cover utmp.
std::string UtmpPath() {
    const std::string configured = ConfiguredUtmpPath();
    return configured.empty() ? kDefaultUtmp : configured;
}

}  // namespace WinApi::SessionSource
