/*
 * Reads facts about Linux processes and their program files from /proc and the kernel. ParseStat
 * turns a /proc/<pid>/stat line into a Stat, including a nonzero "exec mark" hashed from the
 * memory layout, and ReadProgram reads stat on both sides of the exe link and its file facts, so a
 * reading taken across an exec or a reused pid can be told apart. Image identity comes from statx
 * with AT_STATX_DONT_SYNC, or from a lookup bounded in time, so a file system that does not answer
 * cannot hold a caller. Boot time, clock rate, boot id and the system randomisation switch are
 * read once and cached in function statics, and the pidfd wrappers act on one exact process.
 */
#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>

#include "filelook.h"

namespace WinApi::ProcFs {

namespace {

// FILETIME counts 100 ns units, and this is that count at the Unix epoch; boot-time seconds and
// tick counts are added to it below.
constexpr std::uint64_t kFileTimeOfUnixEpoch = 116444736000000000ull;
constexpr std::uint64_t k100nsPerSecond = 10000000ull;

// A decimal number of at most 20 digits that fits 64 bits; nothing for anything else.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
    // Twenty digits is the width of UINT64_MAX. The check before each step rejects overflow: for
    // "18446744073709551616" the last digit 6 meets value 1844674407370955161, which exceeds
    // (UINT64_MAX - 6) / 10 = 1844674407370955160, so nothing is returned; with a final 5 it
    // passes. Signs, blanks and empty text give nothing.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// Reads at most `limit` bytes. Reaching the limit still returns true, with the text cut there.
// Only an open or read failure returns false, and errno of that failure is kept across the close.
bool ReadFile(const std::string& path, std::string& text, std::size_t limit) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    bool ok = true;
    while (text.size() < limit) {
        // Each read asks for no more than the room left under the limit.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // /proc files fill the whole request until their end: a short read is the end.
        if (static_cast<std::size_t>(got) < sizeof buffer) break;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// readlink writes no terminator, so the text is taken by length. An empty result becomes a failure
// with ENOENT, so a false return always carries a nonzero errno.
bool ReadLink(const std::string& path, std::string& target) {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(path.c_str(), buffer, PATH_MAX);
    if (length <= 0) {
        if (length == 0) errno = ENOENT;
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

// Mixes the six layout addresses into one 64-bit value by xor, multiply and shift, and maps a
// result of 0 to 1 so that 0 alone means "no mark". A zero address, code addresses of 1 (a hidden
// layout), or a system with randomisation switched off give 0. The switch file is read once per
// process; when it cannot be read or is empty, randomisation is taken as on.
std::uint64_t ExecMarks(std::uint64_t startCode, std::uint64_t endCode, std::uint64_t startStack,
                        std::uint64_t startData, std::uint64_t endData, std::uint64_t startBrk) {
    // Without randomisation every run of a file lays it out alike: nothing to tell by.
    static const bool randomised = [] {
        std::string text;
        return !ReadFile("/proc/sys/kernel/randomize_va_space", text, 16) || text.empty() ||
               text[0] != '0';
    }();
    if (!randomised || startCode <= 1 || endCode <= 1 || startStack == 0 || startData == 0 ||
        endData == 0 || startBrk == 0) {
        return 0;
    }
    std::uint64_t marks = 0;
    for (const std::uint64_t value :
         {startCode, endCode, startStack, startData, endData, startBrk}) {
        marks = (marks ^ value) * 0x9E3779B97F4A7C15ull;
        marks ^= marks >> 29;
    }
    return marks == 0 ? 1 : marks;
}

// Splits on spaces and newlines only, after the name. Fields 3 to 22 fill `fields`. Fields 26 to
// 28 (start code, end code, start stack) go to layout[0..2], and 45 to 47 (start data, end data,
// start brk) go to layout[3..5], so field 46 lands in layout[4]. For "42 (a (b) c) S 1 ..." the
// name is "a (b) c" and the state is 'S'.
std::optional<Stat> ParseStat(std::string_view text) {
    // The name may hold blanks and parentheses: it runs from the first '(' to the last ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    // Fields from 3 to 22 kept, separated by blanks; fields[0] is field 3. Of the later
    // ones only the six exec marks are parsed (their places in `layout`).
    constexpr std::size_t kFields = 20;
    constexpr int kLastField = 47;
    std::string_view fields[kFields];
    std::uint64_t layout[6] = {};
    std::size_t count = 0;
    int field = 3;
    std::size_t pos = close + 1;
    while (pos < text.size() && field <= kLastField) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
        if (pos >= text.size()) break;
        std::size_t end = pos;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        const std::string_view value = text.substr(pos, end - pos);
        if (count < kFields) {
            fields[count++] = value;
        } else if ((field >= 26 && field <= 28) || field >= 45) {
            layout[field <= 28 ? field - 26 : field - 42] = ParseUnsigned(value).value_or(0);
        }
        ++field;
        pos = end;
    }
    // Fewer than 20 fields, or a state that is not one character, rejects the line. ppid, fault
    // counts, times, thread count and start ticks are required. Session and flags fall back to 0,
    // and absent layout values stay 0, which leaves execMarks at 0.
    if (count < kFields || fields[0].size() != 1) return std::nullopt;
    auto number = [&](int n) { return ParseUnsigned(fields[static_cast<std::size_t>(n - 3)]); };
    const auto ppid = number(4);
    const auto session = number(6);
    const auto minflt = number(10);
    const auto majflt = number(12);
    const auto utime = number(14);
    const auto stime = number(15);
    const auto threads = number(20);
    const auto start = number(22);
    const auto flags = number(9);
    if (!ppid || *ppid > INT32_MAX || !minflt || !majflt || !utime || !stime || !threads ||
        !start) {
        return std::nullopt;
    }
    Stat stat;
    stat.comm = std::string(text.substr(open + 1, close - open - 1));
    stat.state = fields[0][0];
    stat.ppid = static_cast<std::int64_t>(*ppid);
    // A session above INT32_MAX is read as 0, like an unparsable one.
    stat.session = session && *session <= INT32_MAX ? static_cast<std::int64_t>(*session) : 0;
    stat.flags = flags.value_or(0);
    stat.minflt = *minflt;
    stat.majflt = *majflt;
    stat.utime = *utime;
    stat.stime = *stime;
    stat.numThreads = *threads;
    stat.startTicks = *start;
    stat.execMarks = ExecMarks(layout[0], layout[1], layout[2], layout[3], layout[4], layout[5]);
    // The kernel shows 1 for the code addresses of a process it hides the layout of.
    stat.layoutHidden = layout[0] == 1 && layout[1] == 1;
    return stat;
}

namespace {

// On failure errno is left for the caller: the open's or read's own error, ESRCH when the file
// reads empty, or EINVAL when the line does not parse.
std::optional<Stat> ReadStatAt(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One read: the kernel writes the whole line (well under the buffer) at once.
    char buffer[2048];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    if (got <= 0) {
        errno = got == 0 ? ESRCH : saved;
        return std::nullopt;
    }
    auto stat = ParseStat(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!stat) errno = EINVAL;
    return stat;
}

}  // namespace

std::optional<Stat> ReadStat(pid_t pid) {
    char path[40];
    // Forty bytes hold "/proc/", the digits and sign of any int, "/stat" and the terminator.
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    return ReadStatAt(path);
}

// Parses the hex value of /proc/<pid>/personality and reports whether ADDR_NO_RANDOMIZE is clear.
// "00000000\n" gives true and "00040000" gives false. Empty text, more than 16 digits or any
// non-hex character give false.
bool PersonalityRandomises(std::string_view text) {
    constexpr std::uint64_t kAddrNoRandomize = 0x0040000;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text.size() > 16) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return (value & kAddrNoRandomize) == 0;
}

// `directory` must end in '/', since file names are appended to it directly. Each attempt reads
// the exe link, its file facts and, if asked, the personality between two stat readings. The
// reading is consistent when both stat readings have the same start ticks and exec marks. An
// inconsistent attempt starts again from the later stat, up to three attempts, and the last is
// returned as it stands.
std::optional<ProgramReading> ReadProgram(const std::string& directory, bool withPersonality) {
    const std::string statPath = directory + "stat";
    const std::string exePath = directory + "exe";
    const std::string personalityPath = directory + "personality";
    auto before = ReadStatAt(statPath.c_str());
    if (!before) return std::nullopt;
    ProgramReading reading;
    for (int attempt = 1;; ++attempt) {
        reading.hasLink = ReadLink(exePath, reading.link);
        // A link failure keeps its errno, or ENOENT when errno is 0. When the link reads but its
        // file facts cannot be had, the facts' errno is recorded the same way.
        reading.linkError = reading.hasLink ? 0 : (errno != 0 ? errno : ENOENT);
        if (!reading.hasLink) reading.link.clear();
        reading.facts = reading.hasLink ? RunningImageFacts(exePath) : std::nullopt;
        if (reading.hasLink && !reading.facts) reading.linkError = errno != 0 ? errno : ENOENT;
        if (withPersonality) {
            std::string personality;
            reading.randomised =
                ReadFile(personalityPath, personality, 64) && PersonalityRandomises(personality);
        }
        auto after = ReadStatAt(statPath.c_str());
        if (!after) {
            // Ended meanwhile: what was read may be of its last program or none.
            reading.stat = std::move(*before);
            // randomised stays true only when the kept stat carries a nonzero exec mark.
            reading.randomised = reading.randomised && reading.stat.execMarks != 0;
            return reading;
        }
        reading.consistent =
            after->startTicks == before->startTicks && after->execMarks == before->execMarks;
        reading.stat = std::move(*after);
        reading.randomised = reading.randomised && reading.stat.execMarks != 0;
        if (reading.consistent || attempt == 3) return reading;
        before = reading.stat;
    }
}

// Follows symbolic links and asks the file system directly.
std::optional<FileId> FileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Finds the line "name:" in status-style text and returns its index-th blank-separated word as a
// number. The name must be followed at once by ':', so "Vm" never matches "VmRSS:". For "VmRSS:\t
// 1234 kB", index 0 gives 1234, while index 1 gives nothing because "kB" is no number. A missing
// line or too few words also give nothing.
std::optional<std::uint64_t> StatusNumber(std::string_view status, std::string_view name,
                                          std::size_t index) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        std::size_t end = status.find('\n', pos);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = status.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':') {
            continue;
        }
        std::size_t at = name.size() + 1;
        for (std::size_t i = 0;; ++i) {
            while (at < line.size() && IsBlank(line[at])) ++at;
            std::size_t stop = at;
            while (stop < line.size() && !IsBlank(line[stop])) ++stop;
            if (stop == at) return std::nullopt;
            if (i == index) return ParseUnsigned(line.substr(at, stop - at));
            at = stop;
        }
    }
    return std::nullopt;
}

// /proc/<pid>/io lines have the same "name: value" shape, so the single value is word 0.
std::optional<std::uint64_t> IoNumber(std::string_view io, std::string_view name) {
    return StatusNumber(io, name, 0);
}

// Keeps only numeric entries of /proc, which skips names such as "self", and drops 0 and anything
// above INT32_MAX. Each entry's id pairs the /proc device with the entry's inode. readdir order is
// unspecified, so the list is sorted by pid. An unopenable /proc gives an empty list.
std::vector<ListedProcess> ListProcesses() {
    std::vector<ListedProcess> processes;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return processes;
    struct stat root {};
    const bool rooted = ::fstat(::dirfd(dir), &root) == 0;
    while (const dirent* entry = ::readdir(dir)) {
        const auto value = ParseUnsigned(entry->d_name);
        if (!value || *value == 0 || *value > INT32_MAX) continue;
        ListedProcess process;
        process.pid = static_cast<pid_t>(*value);
        // Entries of one directory share its device (/proc is one file system); an
        // unknown device leaves the id unknown, so nothing compares equal to it.
        if (rooted) {
            process.directory = {static_cast<std::uint64_t>(root.st_dev),
                                 static_cast<std::uint64_t>(entry->d_ino)};
        }
        processes.push_back(process);
    }
    ::closedir(dir);
    std::sort(processes.begin(), processes.end(),
              [](const ListedProcess& a, const ListedProcess& b) { return a.pid < b.pid; });
    return processes;
}

// Same ascending pid order as ListProcesses.
std::vector<pid_t> ListProcessIds() {
    std::vector<pid_t> pids;
    for (const auto& process : ListProcesses()) pids.push_back(process.pid);
    return pids;
}

// Cached on first call; 100 when sysconf gives no positive value.
std::uint64_t TicksPerSecond() {
    static const std::uint64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : 100u;
    }();
    return ticks;
}

// Seconds since the Unix epoch at boot, from the "btime" line of /proc/stat. A missing file or
// line gives 0, and that 0 is cached like any other result.
std::uint64_t BootTimeSeconds() {
    static const std::uint64_t boot = [] {
        std::string text;
        if (!ReadFile("/proc/stat", text, 1 << 20)) return std::uint64_t{0};
        const auto at = text.find("\nbtime ");
        if (at == std::string::npos) return std::uint64_t{0};
        // The offset 7 skips the matched "\nbtime ". When no newline follows, the value runs to
        // the end of the text.
        const auto begin = at + 7;
        const auto end = text.find('\n', begin);
        return ParseUnsigned(std::string_view(text).substr(begin, end - begin)).value_or(0);
    }();
    return boot;
}

// Read once; an unreadable or malformed id is cached as an empty string.
std::string BootId() {
    static const std::string id = [] {
        std::string text;
        if (!ReadFile("/proc/sys/kernel/random/boot_id", text, 64)) return std::string();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // A UUID text; anything else is not trusted as one.
        if (text.size() != 36 || text.find_first_not_of("0123456789abcdef-") != std::string::npos)
            return std::string();
        return text;
    }();
    return id;
}

// Splits ticks into whole seconds and a remainder so the full tick count is never multiplied by
// 10^7. At 100 Hz, 250 ticks give 2 * 10000000 + 50 * 10000000 / 100 = 25000000, that is 2.5 s.
std::uint64_t TicksTo100ns(std::uint64_t ticks) {
    const std::uint64_t hz = TicksPerSecond();
    return ticks / hz * k100nsPerSecond + ticks % hz * k100nsPerSecond / hz;
}

// Start ticks count from boot, so adding the boot time in 100 ns units to the epoch's FILETIME
// gives the start as a FILETIME.
std::uint64_t StartTicksToFileTime(std::uint64_t startTicks) {
    return kFileTimeOfUnixEpoch + BootTimeSeconds() * k100nsPerSecond + TicksTo100ns(startTicks);
}

std::uint64_t BootNsToFileTime(std::uint64_t bootNs) {
    return kFileTimeOfUnixEpoch + BootTimeSeconds() * k100nsPerSecond + bootNs / 100;
}

namespace {

std::uint64_t ClockNs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::uint64_t BootNsNow() {
    return ClockNs(CLOCK_BOOTTIME);
}

// CLOCK_BOOTTIME also counts time suspended and CLOCK_MONOTONIC does not, so their present gap is
// added. A monotonic 100 s with the boot clock 30 s ahead becomes 130 s. A negative gap, possible
// because the clocks are read in turn, counts as 0.
std::uint64_t MonotonicToBootNs(std::uint64_t monotonicNs) {
    const std::uint64_t monotonic = ClockNs(CLOCK_MONOTONIC);
    const std::uint64_t boot = ClockNs(CLOCK_BOOTTIME);
    return monotonicNs + (boot > monotonic ? boot - monotonic : 0);
}

namespace {

// The facts of the file an exe link (or an open descriptor, with AT_EMPTY_PATH) reaches,
// from what the kernel holds of it: AT_STATX_DONT_SYNC asks no file system (a FUSE or
// network server that has stopped would hold a plain stat of the link for ever).
std::optional<ImageFacts> HeldFacts(int dirFd, const char* path, int flags, bool stamp) {
    struct statx held {};
    // Without `stamp`, only type and inode are asked for and only the file id is filled.
    const unsigned int mask =
        STATX_TYPE | STATX_INO | (stamp ? STATX_BTIME | STATX_CTIME | STATX_MTIME | STATX_SIZE : 0);
    if (::statx(dirFd, path, AT_STATX_DONT_SYNC | flags, mask, &held) != 0) {
        return std::nullopt;
    }
    ImageFacts facts;
    // The device is rebuilt from major and minor with makedev so it compares equal to st_dev from
    // stat, as used in LookUpFileId and FileIdOf.
    facts.file = {static_cast<std::uint64_t>(::makedev(held.stx_dev_major, held.stx_dev_minor)),
                  static_cast<std::uint64_t>(held.stx_ino)};
    if (!stamp) return facts;
    const auto ns = [](const statx_timestamp& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    // Each time and the size are set only when the kernel reports them in stx_mask. A birth time
    // of exactly 0 is raised to 1, since 0 stands for no birth time in ImageChanged.
    if ((held.stx_mask & STATX_BTIME) != 0) {
        facts.birthNs = static_cast<std::uint64_t>(ns(held.stx_btime));
        if (facts.birthNs == 0) facts.birthNs = 1;
    }
    if ((held.stx_mask & STATX_CTIME) != 0) facts.changedNs = ns(held.stx_ctime);
    if ((held.stx_mask & STATX_MTIME) != 0) facts.modifiedNs = ns(held.stx_mtime);
    if ((held.stx_mask & STATX_SIZE) != 0) facts.size = held.stx_size;
    return facts;
}

std::optional<ImageFacts> HeldImageFacts(const std::string& exeLink, bool stamp) {
    return HeldFacts(AT_FDCWD, exeLink.c_str(), 0, stamp);
}

std::optional<FileId> HeldImageId(const std::string& exeLink) {
    const auto facts = HeldImageFacts(exeLink, false);
    if (!facts) return std::nullopt;
    return facts->file;
}

// The device and inode of the file a path names (not followed when `follow` is false), from
// what the kernel holds, else looked at on a helper bounded in time: the path may lie on a
// file system that does not answer. Nothing (errno ETIMEDOUT) when it did not answer; errno
// of the look when missing.
std::optional<std::optional<FileId>> LookUpFileId(const std::string& path, bool follow) {
    // Answers in three layers: nothing with ETIMEDOUT when the look did not answer, an empty inner
    // value with errno when the path names no file, and otherwise the id. The kernel's cache is
    // asked first, and only an unknown answer runs the bounded look.
    struct stat held {};
    switch (FileLook::InKernelCache(path, follow, &held)) {
        case FileLook::Cached::Found:
            return std::optional<FileId>(FileId{static_cast<std::uint64_t>(held.st_dev),
                                                static_cast<std::uint64_t>(held.st_ino)});
        case FileLook::Cached::Missing:
            errno = ENOENT;
            return std::optional<FileId>();
        case FileLook::Cached::Unknown:
            break;
    }
    const auto found = FileLook::RunBounded<std::pair<int, FileId>>(
        path, std::function<std::pair<int, FileId>()>([path, follow] {
            struct stat st {};
            const int failed = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
            // A failure with errno 0 is reported as ENOENT, so the caller always gets a nonzero
            // code.
            if (failed != 0) return std::pair<int, FileId>{errno == 0 ? ENOENT : errno, {}};
            return std::pair<int, FileId>{0, FileId{static_cast<std::uint64_t>(st.st_dev),
                                                    static_cast<std::uint64_t>(st.st_ino)}};
        }));
    if (!found) {
        errno = ETIMEDOUT;
        return std::nullopt;
    }
    if (found->first != 0) {
        errno = found->first;
        return std::optional<FileId>();
    }
    return std::optional<FileId>(found->second);
}

}  // namespace

// The kernel appends " (deleted)" to an exe link's target once the image is unlinked. The suffix
// is kept only when the file at the suffixed name is the running image itself. Otherwise it is
// cut, so "/bin/app (deleted)" becomes "/bin/app".
std::string ImageNamePath(const std::string& exeLink, const std::string& target) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (!target.ends_with(kDeleted)) return target;
    // lstat: a link at the suffixed name is no image (the kernel names the file itself). A
    // look that does not answer leaves the suffix off, as for the usual removed image.
    const auto running = HeldImageId(exeLink);
    if (running) {
        const auto atPath = LookUpFileId(target, false);
        if (atPath && *atPath && **atPath == *running) return target;
    }
    return target.substr(0, target.size() - kDeleted.size());
}

// Returns nothing when the exe link cannot be looked at or the path's look did not answer. An
// empty path or a missing file gives false. Otherwise it returns whether the followed path reaches
// the running image's device and inode.
std::optional<bool> IsRunningImage(const std::string& exeLink, const std::string& hostPath) {
    const auto running = HeldImageId(exeLink);
    if (!running) return std::nullopt;
    if (hostPath.empty()) return false;
    const auto atPath = LookUpFileId(hostPath, true);
    if (!atPath) return std::nullopt;  // ETIMEDOUT: the path's file system did not answer
    return *atPath && **atPath == *running;
}

// Returns nothing for an empty path, a missing file or a look that did not answer, so false always
// means a different file is there.
std::optional<bool> PathNamesFile(const std::string& hostPath, const FileId& file) {
    if (hostPath.empty()) return std::nullopt;
    const auto atPath = LookUpFileId(hostPath, true);
    if (!atPath || !*atPath) return std::nullopt;  // gone, or its file system did not answer
    return **atPath == file;
}

std::optional<FileId> RunningImageId(const std::string& exeLink) {
    return HeldImageId(exeLink);
}

std::optional<ImageFacts> RunningImageFacts(const std::string& exeLink) {
    return HeldImageFacts(exeLink, true);
}

std::optional<ImageFacts> OpenFileFacts(int fd) {
    return HeldFacts(fd, "", AT_EMPTY_PATH, true);
}

bool ImageChanged(const ImageFacts& was, const std::string& wasLink, const ImageFacts& now,
                  const std::string& nowLink) {
    // A different device or inode is a change whatever the stamps say.
    if (now.file != was.file) return true;
    // A file system without birth times leaves this to the content stamp: a new file on a
    // freed inode was made after the old one last changed.
    if (now.birthNs != 0 && was.birthNs != 0 && now.birthNs != was.birthNs) return true;
    if (now.modifiedNs != was.modifiedNs || now.size != was.size) return true;
    // The owner can set the modification time back, never the change time: one that moved
    // while the link reads alike is no rename.
    return nowLink == wasLink && now.changedNs != was.changedNs;
}

// Mixes birth, change and modification times and the size the same way ExecMarks mixes addresses,
// and keeps 0 free in the same way.
std::uint64_t ImageStamp(const ImageFacts& facts) {
    std::uint64_t stamp = 0;
    for (const std::uint64_t value : {facts.birthNs, static_cast<std::uint64_t>(facts.changedNs),
                                      static_cast<std::uint64_t>(facts.modifiedNs), facts.size}) {
        stamp = (stamp ^ value) * 0x9E3779B97F4A7C15ull;
        stamp ^= stamp >> 29;
    }
    return stamp == 0 ? 1 : stamp;
}

// "/usr/bin/sh" gives "sh". A path without '/' comes back whole, and one ending in '/' gives an
// empty string.
std::string LastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns a descriptor that refers to the process, or -1 with errno, such as ESRCH when no process
// has the pid. The kernel sets close-on-exec on it.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Signals the process the descriptor refers to, even if its pid has since been reused. Returns 0
// on success, or -1 with errno.
int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A pidfd polls readable once its process has ended. The zero timeout makes this a check that
// never waits. An interrupted poll is retried, and any other failure reports the process as not
// ended.
bool PidfdEnded(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 1;
}

}  // namespace WinApi::ProcFs
