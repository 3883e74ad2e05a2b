/*
 * Answers a subset of the Windows NetApi user and group queries from the host's passwd, group and
 * shadow files. Database() stats the three files, reparses them only when a stamp differs, and
 * hands out a shared snapshot that each call reads from start to end. BlockBuilder packs each
 * result into one calloc'ed block of fixed records followed by their strings and SIDs, which the
 * caller releases with NetApiBufferFree. EnumeratedNames remembers the name pointers handed out by
 * NetUserEnum until their buffer is freed, so NetUserGetInfo and NetUserGetLocalGroups can map
 * such a name back to the exact account listed.
 */
#include "winapi/netapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// Size limit passed to ReadTextFile for each account file, 16 MiB.
constexpr std::size_t kMaxAccountFile = 16u << 20;

// One passwd line, from fields 0, 2, 3, 4 and 5 (name, uid, gid, gecos, home); the password and
// shell fields are not kept.
struct Account {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string gecos;
    std::string home;
};

// One shadow line, keyed by name: field 1 is the hash, 2 the last change, 4 the maximum age in
// days, 7 the expiry; a field that is absent or not a plain number of at most 10,000,000 stays
// empty.
struct ShadowEntry {
    std::string hash;
    std::optional<long> lastChange;  // days since 1970-01-01
    std::optional<long> maxDays;
    std::optional<long> expire;  // days since 1970-01-01
};

// One group line; members come from field 3's comma list with empty items dropped.
struct Group {
    std::string name;
    std::uint32_t gid = 0;
    std::vector<std::string> members;
};

// The state directory's accounts/<name> when present (tests), else /etc/<name>.
std::string AccountFilePath(const std::string& name) {
    // Only stat is checked, so any existing entry under accounts/ wins, even one that cannot be
    // read.
    const std::string path = StateDirectory() + "/accounts/" + name;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? path : "/etc/" + name;
}

// What decides whether a cached copy of a file is still good.
struct FileStamp {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    // A file that stat cannot see keeps these defaults (size -1, zero ids and times), so a file
    // appearing or vanishing changes the stamp.
    off_t size = -1;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const {
        return path == o.path && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// Comparing stamps from two calls tells whether the file was replaced (device, inode), rewritten
// (size, mtime) or had its metadata changed (ctime).
FileStamp StampOf(const std::string& path) {
    FileStamp stamp{path};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modified = st.st_mtim;
        stamp.changed = st.st_ctim;
    }
    return stamp;
}

// A file for which ReadTextFile gives nothing reads as empty text, which parses to no entries.
std::string ReadAccountFile(const std::string& path) {
    return ReadTextFile(path, kMaxAccountFile).value_or(std::string());
}

// Splits text into lines at '\n' and each line at every ':', keeping empty fields: "a::1" gives
// {"a", "", "1"}. Empty lines and lines starting with '#' are skipped, and a last line without
// '\n' is still read.
std::vector<std::vector<std::string>> Records(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (;;) {
            const std::size_t colon = line.find(':', from);
            fields.push_back(
                line.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        records.push_back(std::move(fields));
    }
    return records;
}

// Accepts 1 to 10 ASCII digits whose value fits 32 bits; signs, spaces and empty text fail. The
// 64-bit accumulator cannot overflow on 10 digits, so "4294967295" passes and "4294967296" is
// rejected by the bound check.
std::optional<std::uint32_t> ParseId(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<long> ParseDays(const std::string& text) {
    const auto value = ParseId(text);
    // Day counts above 10,000,000 are treated as absent, just like text that is not a number.
    if (!value || *value > 10'000'000u) return std::nullopt;
    return static_cast<long>(*value);
}

// Normal accounts: every well-formed passwd entry but machine and trust accounts
// (names ending in "$").
std::vector<Account> ParseAccounts(const std::string& text) {
    std::vector<Account> accounts;
    for (auto& f : Records(text)) {
        // Skips lines with fewer than seven fields, an empty name or a name ending in '$', and
        // lines whose uid or gid does not parse.
        if (f.size() < 7 || f[0].empty() || f[0].back() == '$') continue;
        const auto uid = ParseId(f[2]);
        const auto gid = ParseId(f[3]);
        if (!uid || !gid) continue;
        accounts.push_back({f[0], *uid, *gid, f[4], f[5]});
    }
    return accounts;
}

std::vector<Group> ParseGroups(const std::string& text) {
    std::vector<Group> groups;
    for (auto& f : Records(text)) {
        // A group needs only name, password and gid; the member list is optional.
        if (f.size() < 3 || f[0].empty()) continue;
        const auto gid = ParseId(f[2]);
        if (!gid) continue;
        Group group{f[0], *gid, {}};
        if (f.size() > 3) {
            std::size_t from = 0;
            const std::string& list = f[3];
            while (from < list.size()) {
                std::size_t comma = list.find(',', from);
                if (comma == std::string::npos) comma = list.size();
                // The comma > from test drops empty items, so "a,,b," yields a and b.
                if (comma > from) group.members.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

std::map<std::string, ShadowEntry> ParseShadow(const std::string& text) {
    std::map<std::string, ShadowEntry> entries;
    for (auto& f : Records(text)) {
        if (f.size() < 2 || f[0].empty()) continue;
        ShadowEntry entry{f[1], {}, {}, {}};
        if (f.size() > 2) entry.lastChange = ParseDays(f[2]);
        if (f.size() > 4) entry.maxDays = ParseDays(f[4]);
        if (f.size() > 7) entry.expire = ParseDays(f[7]);
        // emplace keeps the first line for a name; later lines with the same name are ignored.
        entries.emplace(f[0], std::move(entry));
    }
    return entries;
}

// The three files, parsed; reparsed only when one of them changed.
struct AccountDatabase {
    std::vector<Account> accounts;
    std::vector<Group> groups;
    std::map<std::string, ShadowEntry> shadow;
};

// The three files are stamped before the lock and read under it; a change in any stamp reparses
// all three into a new snapshot. A caller's shared_ptr keeps its snapshot alive and unchanged
// while a later call replaces the cached one.
std::shared_ptr<const AccountDatabase> Database() {
    static std::mutex* mutex = new std::mutex;  // outlives static destructors
    static std::shared_ptr<const AccountDatabase>* cached =
        new std::shared_ptr<const AccountDatabase>;
    static std::vector<FileStamp>* stamps = new std::vector<FileStamp>;
    std::vector<FileStamp> now;
    for (const char* name : {"passwd", "group", "shadow"})
        now.push_back(StampOf(AccountFilePath(name)));
    std::lock_guard lock(*mutex);
    // The first call always parses, since cached starts out null.
    if (*cached == nullptr || now != *stamps) {
        auto database = std::make_shared<AccountDatabase>();
        // Reads the very paths that were stamped, so the stamps stored below describe these files.
        database->accounts = ParseAccounts(ReadAccountFile(now[0].path));
        database->groups = ParseGroups(ReadAccountFile(now[1].path));
        database->shadow = ParseShadow(ReadAccountFile(now[2].path));
        *cached = std::move(database);
        *stamps = std::move(now);
    }
    return *cached;
}

// Only a null or empty server name means this machine; every other name is refused by the callers.
bool IsLocalServer(LPCWSTR server) {
    return server == nullptr || server[0] == 0;
}

std::u16string Wide(const std::string& text) {
    return Utf8To16(text);
}

// A null pointer narrows to an empty string.
std::string Narrow(LPCWSTR text) {
    return text == nullptr ? std::string() : Utf16To8(std::u16string(text));
}

// A block of fixed records followed by the texts and SIDs they point to.
class BlockBuilder {
public:
    // fixed_ holds the byte size of all records; the tail grows as texts and SIDs are added, and
    // each Add returns the offset of its item within the tail.
    explicit BlockBuilder(std::size_t records, std::size_t recordSize)
        : fixed_(records * recordSize) {}

    // Bytes a text takes in the block, terminator included.
    static std::size_t TextSize(const std::u16string& text) { return (text.size() + 1) * 2; }

    // The resize zero-fills, which writes the two-byte terminator after the copied characters:
    // "abc" takes 8 bytes.
    std::size_t AddText(const std::u16string& text) {
        const std::size_t at = tail_.size();
        tail_.resize(at + TextSize(text), 0);
        std::memcpy(tail_.data() + at, text.data(), text.size() * 2);
        return at;
    }
    // Pads the tail to a multiple of 4 first; since the tail starts at an 8-aligned offset, the
    // bytes land at a 4-aligned offset within the block.
    std::size_t AddBytes(const std::vector<BYTE>& bytes) {
        while (tail_.size() % 4 != 0) tail_.push_back(0);
        const std::size_t at = tail_.size();
        tail_.insert(tail_.end(), bytes.begin(), bytes.end());
        return at;
    }

    std::size_t FixedSize() const { return fixed_; }
    std::size_t TailSize() const { return tail_.size(); }

    // Copies everything into one malloc'ed block; tail offsets become fixed_ + offset.
    BYTE* Build() const {
        // Rounds the record area up to 8: three records of 12 bytes (36) put the tail at 40.
        // calloc zeroes every record field no caller sets, and the extra byte keeps the size
        // nonzero when there is nothing to hold.
        const std::size_t fixed = (fixed_ + 7) / 8 * 8;
        auto* block = static_cast<BYTE*>(std::calloc(1, fixed + tail_.size() + 1));
        if (block != nullptr && !tail_.empty())
            std::memcpy(block + fixed, tail_.data(), tail_.size());
        return block;
    }
    // Must match the rounding in Build: every pointer into the tail is block + TailBase() +
    // offset.
    std::size_t TailBase() const { return (fixed_ + 7) / 8 * 8; }

private:
    std::size_t fixed_;
    std::vector<BYTE> tail_;
};

// Turns an offset returned by AddText or AddBytes into a pointer inside the built block.
LPWSTR TextAt(BYTE* block, std::size_t base, std::size_t offset) {
    return reinterpret_cast<LPWSTR>(block + base + offset);
}

// Packs as many of the names from *resume as fit prefmaxlen.
template <class Record, class Fill>
NET_API_STATUS PackNames(const std::vector<std::vector<std::u16string>>& entries, LPBYTE* bufptr,
                         DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                         std::size_t start, std::size_t* next, Fill fill) {
    *bufptr = nullptr;
    *entriesread = 0;
    // Counts only the entries from start on; a start past the end gives zero entries, and then an
    // empty buffer with NERR_Success.
    const std::size_t total = entries.size() > start ? entries.size() - start : 0;
    *totalentries = static_cast<DWORD>(total);
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (std::size_t i = start; i < entries.size(); ++i) {
        // Each entry costs its record plus its texts with terminators, and entries are taken in
        // order until the next would pass prefmaxlen. With 8-byte records and prefmaxlen 40,
        // "root" (8 + 10) and "daemon" (8 + 14) use exactly 40, and a third entry does not fit.
        std::size_t size = sizeof(Record);
        for (const auto& text : entries[i]) size += BlockBuilder::TextSize(text);
        if (prefmaxlen != MAX_PREFERRED_LENGTH && bytes + size > prefmaxlen) break;
        bytes += size;
        ++count;
    }
    // When not even the first entry fits, nothing is allocated and *next is left unwritten.
    if (count == 0 && total > 0) return NERR_BufTooSmall;
    BlockBuilder builder(count, sizeof(Record));
    std::vector<std::vector<std::size_t>> offsets;
    // Texts are added in entry order, so offsets[i][k] is the k-th text of entry start + i.
    for (std::size_t i = start; i < start + count; ++i) {
        offsets.emplace_back();
        for (const auto& text : entries[i]) offsets.back().push_back(builder.AddText(text));
    }
    BYTE* block = builder.Build();
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* records = reinterpret_cast<Record*>(block);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<LPWSTR> texts;
        for (std::size_t offset : offsets[i])
            texts.push_back(TextAt(block, builder.TailBase(), offset));
        // fill gets the record and its text pointers in the order the entry listed its texts.
        fill(records[i], texts);
    }
    *bufptr = block;
    *entriesread = static_cast<DWORD>(count);
    *next = start + count;
    // ERROR_MORE_DATA still hands back a filled buffer; the caller continues from *next.
    return start + count < entries.size() ? ERROR_MORE_DATA : NERR_Success;
}

// Returns the first match in file order, so a duplicated name always finds the earlier line.
const Account* FindAccount(const std::vector<Account>& accounts, const std::string& name) {
    for (const auto& account : accounts) {
        if (account.name == name) return &account;
    }
    return nullptr;
}

// The accounts behind the names of the NetUserEnum buffers not yet freed. A name handed back
// from such a buffer names the very account enumerated there, so a name that UTF-16 cannot
// carry (bytes that are no UTF-8) or that two entries share still finds its own account.
class EnumeratedNames {
public:
    // Maps each name pointer of block to its account, and keeps the block's pointer list so that
    // Drop can erase exactly those keys.
    void Add(const BYTE* block, const std::vector<std::pair<LPCWSTR, Account>>& names) {
        std::lock_guard lock(mutex_);
        // A caller that never frees its buffers costs at most this many.
        if (blocks_.size() >= 16) Drop(blocks_.begin());
        blocks_.push_back({block, {}});
        for (const auto& [text, account] : names) {
            blocks_.back().second.push_back(text);
            accounts_[text] = account;
        }
    }
    // Called from NetApiBufferFree; a block that is not listed, because it was evicted or never
    // registered, is ignored.
    void Remove(const void* block) {
        std::lock_guard lock(mutex_);
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (it->first == block) {
                Drop(it);
                return;
            }
        }
    }
    // The account whose name in a live buffer is `name` itself (the same pointer, still
    // holding the text it was given).
    std::optional<Account> Find(LPCWSTR name) {
        std::lock_guard lock(mutex_);
        const auto it = accounts_.find(name);
        // The text check refuses a pointer whose memory no longer holds the account's name, such
        // as a buffer the caller has overwritten.
        if (it == accounts_.end() || std::u16string_view(name) != Wide(it->second.name))
            return std::nullopt;
        return it->second;
    }

private:
    using Blocks = std::vector<std::pair<const BYTE*, std::vector<LPCWSTR>>>;
    // Erases the block's name pointers from the map, then the block entry itself.
    void Drop(Blocks::iterator block) {
        for (LPCWSTR text : block->second) accounts_.erase(text);
        blocks_.erase(block);
    }

    std::mutex mutex_;
    Blocks blocks_;
    std::map<LPCWSTR, Account> accounts_;
};

// One process-wide registry, created on first use.
EnumeratedNames& Enumerated() {
    static auto* names = new EnumeratedNames;  // outlives static destructors
    return *names;
}

// The account a caller names: the one enumerated under that very text, else the first of
// that name.
std::optional<Account> AccountNamed(const AccountDatabase& database, LPCWSTR username) {
    // Tries a pointer match first, so a name from a live NetUserEnum buffer gets exactly the
    // account listed there; otherwise the name is compared in its UTF-8 form.
    if (auto account = Enumerated().Find(username)) return account;
    if (const Account* account = FindAccount(database.accounts, Narrow(username))) return *account;
    return std::nullopt;
}

// A group's members are its listed names plus every account whose primary gid is the group's gid.
bool IsMember(const Group& group, const Account& account) {
    return group.gid == account.gid || std::find(group.members.begin(), group.members.end(),
                                                 account.name) != group.members.end();
}

// Reads the number after the last '-' of a SID text, or 0 when there is no dash or the number does
// not parse: "S-1-2-3-1001" gives 1001.
DWORD LastSubAuthority(const std::string& sidText) {
    const auto dash = sidText.rfind('-');
    const auto value = ParseId(dash == std::string::npos ? "" : sidText.substr(dash + 1));
    return value.value_or(0);
}

// The gecos text up to the first comma, or all of it when there is none: "x,room 1,," gives "x".
std::string FullName(const std::string& gecos) {
    return gecos.substr(0, gecos.find(','));
}

}  // namespace

// Lists the level-0 names of normal accounts from position *resume_handle; a filter of 0, or one
// holding FILTER_NORMAL_ACCOUNT, includes them all, and any other filter gives an empty list.
NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE* bufptr,
                           DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                           DWORD* resume_handle) {
    // resume_handle may be null; each call then starts at the first account.
    if (bufptr == nullptr || entriesread == nullptr || totalentries == nullptr)
        return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    // An error from Faults::Check is returned before the server or level are looked at.
    if (auto error = Faults::Check("NetUserEnum")) return *error;
    if (!IsLocalServer(servername)) return NERR_InvalidComputer;
    if (level != 0) return ERROR_INVALID_LEVEL;
    const auto database = Database();
    std::vector<std::vector<std::u16string>> names;
    if (filter == 0 || (filter & FILTER_NORMAL_ACCOUNT) != 0) {
        for (const auto& account : database->accounts) names.push_back({Wide(account.name)});
    }
    // The resume handle is an index into the snapshot's account list.
    const std::size_t start = resume_handle != nullptr ? *resume_handle : 0;
    std::size_t next = start;
    const NET_API_STATUS status =
        PackNames<USER_INFO_0>(names, bufptr, prefmaxlen, entriesread, totalentries, start, &next,
                               [](USER_INFO_0& record, const std::vector<LPWSTR>& texts) {
                                   record.usri0_name = texts[0];
                               });
    // names follows database order, so record i is account start + i; the buffer is registered
    // even when it holds no records.
    if (*bufptr != nullptr) {
        std::vector<std::pair<LPCWSTR, Account>> listed;
        const auto* records = reinterpret_cast<const USER_INFO_0*>(*bufptr);
        for (DWORD i = 0; i < *entriesread; ++i)
            listed.emplace_back(records[i].usri0_name, database->accounts[start + i]);
        Enumerated().Add(*bufptr, listed);
    }
    // A batch that did not fit leaves the position alone, so the caller can retry it.
    if (resume_handle != nullptr && (status == NERR_Success || status == ERROR_MORE_DATA))
        *resume_handle = status == ERROR_MORE_DATA ? static_cast<DWORD>(next) : 0;
    return status;
}

NET_API_STATUS NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr) {
    if (bufptr == nullptr || username == nullptr) return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    // The UTF-8 name serves only Faults::Check; the lookup below uses the original pointer.
    const std::string name = Narrow(username);
    if (auto error = Faults::Check("NetUserGetInfo", name)) return *error;
    if (!IsLocalServer(servername)) return NERR_InvalidComputer;
    if (level != 0 && level != 4) return ERROR_INVALID_LEVEL;
    const auto database = Database();
    const auto found = AccountNamed(*database, username);
    if (!found) return NERR_UserNotFound;
    // Points into found, which lives until the call returns.
    const Account* account = &*found;

    if (level == 0) {
        BlockBuilder builder(1, sizeof(USER_INFO_0));
        const std::size_t nameAt = builder.AddText(Wide(account->name));
        BYTE* block = builder.Build();
        if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        reinterpret_cast<USER_INFO_0*>(block)->usri0_name =
            TextAt(block, builder.TailBase(), nameAt);
        *bufptr = block;
        return NERR_Success;
    }

    // Administrator when uid is 0 or the account belongs to a group named sudo or wheel, either by
    // primary gid or by being listed.
    bool administrator = account->uid == 0;
    for (const auto& group : database->groups) {
        if ((group.name == "sudo" || group.name == "wheel") && IsMember(group, *account))
            administrator = true;
    }
    const auto entry = database->shadow.find(account->name);
    const ShadowEntry* shadow = entry == database->shadow.end() ? nullptr : &entry->second;
    // Whole days since the epoch in UTC, the unit of shadow's day counts.
    const long today = static_cast<long>(std::time(nullptr) / 86400);

    DWORD flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
    DWORD passwordAge = 0;
    DWORD passwordExpired = 0;
    DWORD expires = TIMEQ_FOREVER;
    if (shadow) {
        // A hash starting with '!' marks the account disabled; an empty hash means no password is
        // required.
        if (!shadow->hash.empty() && shadow->hash[0] == '!') flags |= UF_ACCOUNTDISABLE;
        if (shadow->hash.empty()) flags |= UF_PASSWD_NOTREQD;
        // No maximum age, or one of 99999 days or more, means the password never expires.
        if (!shadow->maxDays || *shadow->maxDays >= 99999) flags |= UF_DONT_EXPIRE_PASSWD;
        if (shadow->lastChange) {
            // A last change on day 0 is reported as a password that has expired.
            if (*shadow->lastChange == 0) passwordExpired = 1;
            // Age in seconds, clamped to 0x7FFFFFFF, and left at 0 for a change dated after today:
            // a last change of 19990 with today 20000 gives 864000.
            if (*shadow->lastChange <= today)
                passwordAge = static_cast<DWORD>(
                    std::min<long>((today - *shadow->lastChange) * 86400L, 0x7FFFFFFF));
            // Expired once last change plus maximum age falls before today: 19900 + 90 = 19990 <
            // 20000.
            if (shadow->maxDays && *shadow->maxDays < 99999 &&
                *shadow->lastChange + *shadow->maxDays < today)
                flags |= UF_PASSWORD_EXPIRED;
        }
        // Expiry day turned into seconds since the epoch, capped at 0xFFFFFFFE: day 20000 gives
        // 1728000000.
        if (shadow->expire)
            expires = static_cast<DWORD>(std::min<long>(*shadow->expire * 86400L, 0xFFFFFFFE));
    } else {
        // Without a shadow entry, the account appears enabled with a password that never expires.
        flags |= UF_DONT_EXPIRE_PASSWD;
    }

    // The home directory becomes a C: path with backslashes, or empty when the host path is empty
    // or contains a backslash.
    const std::u16string home = account->home.empty() ? u"" : FromHostPath(account->home);
    const std::string sidText = SidTextForUid(account->uid);
    const auto sid = SidFromText(sidText);

    BlockBuilder builder(1, sizeof(USER_INFO_4));
    const std::size_t nameAt = builder.AddText(Wide(account->name));
    const std::size_t homeAt = builder.AddText(home);
    const std::size_t commentAt = builder.AddText(Wide(account->gecos));
    const std::size_t fullNameAt = builder.AddText(Wide(FullName(account->gecos)));
    // One empty string serves every text field that has no source here.
    const std::size_t emptyAt = builder.AddText(u"");
    const std::size_t serverAt = builder.AddText(u"\\\\*");
    // Without a SID, sidAt is never used and usri4_user_sid is set to null below.
    const std::size_t sidAt = sid ? builder.AddBytes(*sid) : 0;
    BYTE* block = builder.Build();
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const std::size_t base = builder.TailBase();
    // Fields not assigned below stay zero from calloc.
    auto* info = reinterpret_cast<USER_INFO_4*>(block);
    info->usri4_name = TextAt(block, base, nameAt);
    info->usri4_password = nullptr;
    info->usri4_password_age = passwordAge;
    // The account named nobody is reported as a guest unless it also counts as an administrator.
    info->usri4_priv = administrator
                           ? USER_PRIV_ADMIN
                           : (account->name == "nobody" ? USER_PRIV_GUEST : USER_PRIV_USER);
    info->usri4_home_dir = TextAt(block, base, homeAt);
    info->usri4_comment = TextAt(block, base, commentAt);
    info->usri4_flags = flags;
    info->usri4_script_path = TextAt(block, base, emptyAt);
    info->usri4_full_name = TextAt(block, base, fullNameAt);
    info->usri4_usr_comment = TextAt(block, base, emptyAt);
    info->usri4_parms = TextAt(block, base, emptyAt);
    info->usri4_workstations = TextAt(block, base, emptyAt);
    info->usri4_acct_expires = expires;
    info->usri4_max_storage = 0xFFFFFFFF;
    // 168 is the number of hours in a week, 7 × 24.
    info->usri4_units_per_week = 168;
    info->usri4_logon_server = TextAt(block, base, serverAt);
    info->usri4_user_sid = sid ? reinterpret_cast<PSID>(block + base + sidAt) : nullptr;
    // The primary group id is the last sub-authority of the gid's SID text, or 0 when that does
    // not parse.
    info->usri4_primary_group_id = LastSubAuthority(SidTextForGid(account->gid));
    // The profile shares the home directory's text.
    info->usri4_profile = TextAt(block, base, homeAt);
    info->usri4_home_dir_drive = TextAt(block, base, emptyAt);
    info->usri4_password_expired = passwordExpired;
    *bufptr = block;
    return NERR_Success;
}

// Lists at level 0 every group the account belongs to. There is no resume position, so each call
// packs from the first group, and a buffer too small for all groups yields ERROR_MORE_DATA with
// only the first ones.
NET_API_STATUS NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level,
                                     DWORD /*flags*/, LPBYTE* bufptr, DWORD prefmaxlen,
                                     DWORD* entriesread, DWORD* totalentries) {
    if (bufptr == nullptr || username == nullptr || entriesread == nullptr ||
        totalentries == nullptr)
        return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    const std::string name = Narrow(username);
    if (auto error = Faults::Check("NetUserGetLocalGroups", name)) return *error;
    if (!IsLocalServer(servername)) return NERR_InvalidComputer;
    if (level != 0) return ERROR_INVALID_LEVEL;
    const auto database = Database();
    const auto found = AccountNamed(*database, username);
    if (!found) return NERR_UserNotFound;
    const Account* account = &*found;
    std::vector<std::vector<std::u16string>> names;
    for (const auto& group : database->groups) {
        if (IsMember(group, *account)) names.push_back({Wide(group.name)});
    }
    // next is never read afterwards, since every call packs from position 0.
    std::size_t next = 0;
    return PackNames<LOCALGROUP_USERS_INFO_0>(
        names, bufptr, prefmaxlen, entriesread, totalentries, 0, &next,
        [](LOCALGROUP_USERS_INFO_0& record, const std::vector<LPWSTR>& texts) {
            record.lgrui0_name = texts[0];
        });
}

// Lists all groups at level 1 with empty comments, resuming from *resumehandle in the same way as
// NetUserEnum.
NET_API_STATUS NetLocalGroupEnum(LPCWSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 DWORD* entriesread, DWORD* totalentries, ULONG_PTR* resumehandle) {
    if (bufptr == nullptr || entriesread == nullptr || totalentries == nullptr)
        return ERROR_INVALID_PARAMETER;
    *bufptr = nullptr;
    if (auto error = Faults::Check("NetLocalGroupEnum")) return *error;
    if (!IsLocalServer(servername)) return NERR_InvalidComputer;
    if (level != 1) return ERROR_INVALID_LEVEL;
    std::vector<std::vector<std::u16string>> entries;
    for (const auto& group : Database()->groups) entries.push_back({Wide(group.name), u""});
    const std::size_t start = resumehandle != nullptr ? *resumehandle : 0;
    std::size_t next = start;
    const NET_API_STATUS status = PackNames<LOCALGROUP_INFO_1>(
        entries, bufptr, prefmaxlen, entriesread, totalentries, start, &next,
        [](LOCALGROUP_INFO_1& record, const std::vector<LPWSTR>& texts) {
            record.lgrpi1_name = texts[0];
            record.lgrpi1_comment = texts[1];
        });
    // On NERR_BufTooSmall or any error the handle is left untouched; a complete list resets it to
    // 0.
    if (resumehandle != nullptr && (status == NERR_Success || status == ERROR_MORE_DATA))
        *resumehandle = status == ERROR_MORE_DATA ? next : 0;
    return status;
}

// Unregisters the block's names before freeing it, so the registry keeps no pointer into freed
// memory; a null Buffer frees nothing and still succeeds.
NET_API_STATUS NetApiBufferFree(LPVOID Buffer) {
    if (Buffer != nullptr) Enumerated().Remove(Buffer);
    std::free(Buffer);
    return NERR_Success;
}

}  // namespace WinApi
