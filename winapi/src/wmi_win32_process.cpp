// Win32_Process: one row per process of /proc.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "creators.h"
#include "processobject.h"
#include "procfs.h"
#include "sessionsource.h"
#include "winapi/paths.h"
#include "winapi/utf.h"
#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

enum Property {
    kCaption,
    kCommandLine,
    kCreationDate,
    kDescription,
    kExecutablePath,
    kHandle,
    kHandleCount,
    kKernelModeTime,
    kName,
    kParentProcessId,
    kProcessId,
    kSessionId,
    kThreadCount,
    kUserModeTime,
    kVirtualSize,
    kWorkingSetSize,
};

// Windows caps a command line at 32767 UTF-16 units; a longer /proc text is cut there.
constexpr std::size_t kCommandLineRead = 128 * 1024;

struct StatFields {
    std::string comm;
    char state = '?';
    std::uint64_t ppid = 0, utime = 0, stime = 0, threads = 0, start = 0, vsize = 0, rss = 0;
    std::uint64_t execMarks = 0;  // see ProcFs::ExecMarks
};

// /proc/<pid>/stat: the name is in brackets and may itself hold ") ", so the fields after
// it are counted from the last ")".
bool ParseStat(const std::string& text, StatFields& out) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out.comm = text.substr(open + 1, close - open - 1);
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // Field n of the file is fields[n - 3].
    if (fields.size() < 22) return false;
    if (!fields[0].empty()) out.state = fields[0][0];
    auto number = [&](std::size_t field, std::uint64_t& value) {
        const auto text = fields[field - 3];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc{} && end == text.data() + text.size();
    };
    std::int64_t ppid = 0;
    {
        const auto text = fields[1];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ppid);
        if (error != std::errc{} || ppid < 0) return false;
        out.ppid = static_cast<std::uint64_t>(ppid);
    }
    std::int64_t rss = 0;
    {
        const auto text = fields[21];
        std::from_chars(text.data(), text.data() + text.size(), rss);
        out.rss = rss < 0 ? 0 : static_cast<std::uint64_t>(rss);
    }
    if (fields.size() >= 45) {
        std::uint64_t layout[6] = {};
        for (std::size_t i = 0; i < 6; ++i) {
            if (!number(i < 3 ? 26 + i : 42 + i, layout[i])) layout[i] = 0;
        }
        out.execMarks =
            ProcFs::ExecMarks(layout[0], layout[1], layout[2], layout[3], layout[4], layout[5]);
    }
    return number(14, out.utime) && number(15, out.stime) && number(20, out.threads) &&
           number(22, out.start) && number(23, out.vsize);
}

// Quotes one argument the way the Windows command-line parser reads it back.
void AppendArgument(std::string& line, std::string_view argument) {
    if (!line.empty()) line.push_back(' ');
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line.append(argument);
        return;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
}

// Writes the program name the way the Windows parser reads a program name back: up to
// the first blank, or between two quotes with no escapes. A name that starts with a quote
// or holds both a blank and a quote has no such form (Windows names hold no quotes): it
// is written quoted without its quotes, so it can never run into the arguments.
void AppendProgram(std::string& line, std::string_view program) {
    const bool blank = program.find_first_of(" \t") != std::string_view::npos;
    if (!program.empty() && !blank && program.front() != '"') {
        line.append(program);
        return;
    }
    line.push_back('"');
    for (char c : program) {
        if (c != '"') line.push_back(c);
    }
    line.push_back('"');
}

// The files of one process's /proc directory, read for one row. Opened, every file is read
// through one descriptor of the directory: once the process has ended, every open through it
// fails, even when its pid already names another process, so all a row reads describes one
// process. Not opened, each file is read by its path, and the row must tie what it read to
// one process otherwise (see RowFromWalk).
class ProcessDirectory {
public:
    ProcessDirectory(std::uint32_t pid, bool open)
        : path_(SourcePath("/proc/" + std::to_string(pid)) + "/"),
          fd_(open ? ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD) {}
    ~ProcessDirectory() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcessDirectory(const ProcessDirectory&) = delete;
    ProcessDirectory& operator=(const ProcessDirectory&) = delete;

    bool IsOpen() const { return fd_ >= 0 || fd_ == AT_FDCWD; }
    // The host path of a file of the directory.
    std::string PathOf(const char* name) const { return path_ + name; }

    // A file of the directory, at most limit bytes; nothing when it cannot be read. The
    // kernel fills every read of these files until their end, so a short read is the end.
    std::optional<std::string> Read(const char* name, std::size_t limit) const {
        const int fd = ::openat(fd_, Name(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::string content;
        char buffer[8192];
        bool failed = false;
        while (content.size() < limit) {
            const std::size_t want = std::min(sizeof buffer, limit - content.size());
            const ssize_t n = ::read(fd, buffer, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < want) break;
        }
        ::close(fd);
        if (failed) return std::nullopt;
        return content;
    }

    // The target of the exe link; nothing when it cannot be read or names no absolute path.
    std::optional<std::string> ImageLink() const {
        char target[4096];
        const ssize_t n = ::readlinkat(fd_, Name("exe").c_str(), target, sizeof target - 1);
        if (n <= 0 || target[0] != '/') return std::nullopt;
        return std::string(target, static_cast<std::size_t>(n));
    }

    // The path a process started from (see ProcFs::StartImagePath), of the exe link read as
    // target. Only the host's own processes are recorded, not those of a seeded source.
    std::string ImagePath(std::uint32_t pid, std::uint64_t startTicks, std::uint64_t marks,
                          const std::string& target,
                          const std::optional<ProcFs::ImageFacts>& running = std::nullopt) const {
        if (!IsHosts()) return ProcFs::ImageNamePath(PathOf("exe"), target);
        return ProcFs::StartImagePath(static_cast<pid_t>(pid), startTicks, marks, PathOf("exe"),
                                      target, running);
    }
    // The host's own /proc, not a seeded source.
    bool IsHosts() const { return path_.starts_with("/proc/"); }

    std::optional<std::int64_t> CountDescriptors() const {
        const int fd = ::openat(fd_, Name("fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return std::nullopt;
        }
        std::int64_t count = 0;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
        return count;
    }

private:
    std::string Name(const char* name) const { return fd_ == AT_FDCWD ? path_ + name : name; }

    const std::string path_;
    const int fd_;
};

// The command line of a /proc/<pid>/cmdline text; nothing for an empty one (kernel threads).
std::optional<std::string> CommandLine(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    if (raw.back() == '\0') raw.remove_suffix(1);
    std::string line;
    auto end = raw.find('\0');
    AppendProgram(line, raw.substr(0, end));
    while (end != std::string::npos) {
        const std::size_t start = end + 1;
        end = raw.find('\0', start);
        AppendArgument(line, raw.substr(start, end - start));
    }
    std::u16string wide = Utf8To16(line);
    if (wide.size() > 32767) {
        wide.resize(32767);
        return Utf16To8(wide);
    }
    return line;
}

// The host's logins are logind's session files that name a user, each with the session id
// the sessions area gives its name; a process belongs to the login whose
// "session-<name>.scope" holds it. Every other process runs in session 0, as Windows
// services do.
std::map<std::string, std::int64_t> LoginSessions() {
    std::map<std::string, std::int64_t> numbers;
    DIR* dir = ::opendir(SourcePath("/run/systemd/sessions").c_str());
    if (dir == nullptr) return numbers;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.empty() && name.find('.') == std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const auto text = ReadSource("/run/systemd/sessions/" + name, 65536);
        if (!text) continue;
        const auto at = text->starts_with("UID=") ? 0 : text->find("\nUID=");
        if (at == std::string::npos) continue;
        const std::size_t start = at == 0 ? 4 : at + 5;
        const std::size_t end = text->find('\n', start);
        const std::string uid = text->substr(start, end == std::string::npos ? end : end - start);
        if (uid.empty() || uid.size() > 10 ||
            uid.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(uid) > 0xFFFFFFFFull) {
            continue;
        }
        numbers[name] = SessionSource::LogindSessionId(name);
    }
    return numbers;
}

std::int64_t SessionOf(const ProcessDirectory& directory,
                       const std::map<std::string, std::int64_t>& logins) {
    if (logins.empty()) return 0;
    const auto text = directory.Read("cgroup", 16384);
    if (!text) return 0;
    const auto at = text->find("/session-");
    if (at == std::string::npos) return 0;
    const auto end = text->find(".scope", at);
    if (end == std::string::npos) return 0;
    const auto found = logins.find(text->substr(at + 9, end - at - 9));
    return found == logins.end() ? 0 : found->second;
}

}  // namespace

std::vector<std::uint32_t> ListProcessIds() {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir(SourcePath("/proc").c_str());
    if (dir == nullptr) return pids;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        std::uint32_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc{} && end == name.data() + name.size()) pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

namespace {

struct RowContext {
    long ticks = 100;
    long pageSize = 4096;
    bool creationDate = false;
    std::map<std::string, std::int64_t> logins;
    bool needImage = false;
    // A figure of stat other than the start time is wanted.
    bool statFigures = true;
    // The stat is read when a figure of it is wanted; otherwise the command line, when
    // wanted, is the read that shows the process still exists.
    bool needStat = true;
};

RowContext MakeContext(const std::vector<bool>& wanted) {
    RowContext context;
    context.ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    context.pageSize = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    context.creationDate = wanted[kCreationDate] && ProcFs::BootTimeSeconds() != 0;
    if (wanted[kSessionId]) context.logins = LoginSessions();
    context.needImage =
        wanted[kExecutablePath] || wanted[kName] || wanted[kCaption] || wanted[kDescription];
    context.statFigures = context.needImage || wanted[kParentProcessId] || wanted[kThreadCount] ||
                          wanted[kVirtualSize] || wanted[kWorkingSetSize] ||
                          wanted[kUserModeTime] || wanted[kKernelModeTime];
    context.needStat = context.statFigures || wanted[kCreationDate] || !wanted[kCommandLine];
    return context;
}

// The creation time GetProcessTimes gives, from the same boot time: callers join rows to
// processes by it.
std::string CreationDateOf(std::uint64_t startTicks) {
    constexpr std::uint64_t kFileTimeOfUnixEpoch = 116444736000000000ull;
    const std::uint64_t since1970 = ProcFs::StartTicksToFileTime(startTicks) - kFileTimeOfUnixEpoch;
    return CimDateTime(static_cast<std::int64_t>(since1970 / 10000000),
                       static_cast<std::int64_t>(since1970 % 10000000 / 10));
}

// The row of a process that this thread's latest snapshot walk read, when of stat only the
// start time is wanted: the walk's stands. The other files are read by their paths, then the
// process's directory is looked at; only while it is still the one the walk listed (the same
// process, still running, so the one those files were read from) does the row stand. Nothing
// otherwise: the row is then read in full.
std::optional<Row> RowFromWalk(std::uint32_t pid, const std::vector<bool>& wanted,
                               const RowContext& context) {
    if (context.statFigures || !context.creationDate) return std::nullopt;
    const auto& walk = ThisThreadsWalk();
    const auto walked = walk.find(static_cast<pid_t>(pid));
    if (walked == walk.end()) return std::nullopt;
    const ProcessDirectory directory(pid, false);
    Row row(kWorkingSetSize + 1);
    row[kProcessId] = static_cast<std::int64_t>(pid);
    row[kHandle] = std::to_string(pid);
    if (wanted[kCommandLine]) {
        const auto raw = directory.Read("cmdline", kCommandLineRead);
        if (!raw) return std::nullopt;
        if (auto line = CommandLine(*raw)) row[kCommandLine] = std::move(*line);
    }
    if (wanted[kSessionId]) row[kSessionId] = SessionOf(directory, context.logins);
    if (wanted[kHandleCount]) {
        if (auto count = directory.CountDescriptors()) row[kHandleCount] = *count;
    }
    if (!walked->second.directory ||
        ProcFs::FileIdOf(directory.PathOf("")) != walked->second.directory) {
        return std::nullopt;
    }
    row[kCreationDate] = CreationDateOf(walked->second.startTicks);
    return row;
}

// A process that ended meanwhile, or a malformed entry, has no row. Each file is read once,
// through one descriptor of the process's directory, so the row describes one process.
std::optional<Row> RowOf(std::uint32_t pid, const std::vector<bool>& wanted,
                         const RowContext& context) {
    if (auto row = RowFromWalk(pid, wanted, context)) return row;
    auto want = [&](Property p) { return wanted[p]; };
    const auto ticks = static_cast<std::uint64_t>(context.ticks);
    const ProcessDirectory directory(pid, true);
    if (!directory.IsOpen()) return std::nullopt;
    Row row(kWorkingSetSize + 1);
    row[kProcessId] = static_cast<std::int64_t>(pid);
    row[kHandle] = std::to_string(pid);
    if (!context.needStat) {
        // A process that ended since the listing has no row.
        const auto raw = directory.Read("cmdline", kCommandLineRead);
        if (!raw) return std::nullopt;
        if (auto line = CommandLine(*raw)) row[kCommandLine] = std::move(*line);
        if (want(kSessionId)) row[kSessionId] = SessionOf(directory, context.logins);
        if (want(kHandleCount)) {
            if (auto count = directory.CountDescriptors()) row[kHandleCount] = *count;
        }
        return row;
    }
    const auto statText = directory.Read("stat", 4096);
    StatFields stat;
    if (!statText || !ParseStat(*statText, stat)) return std::nullopt;
    // Its creator, as Windows keeps it, where the connector told of its fork.
    const auto procParent = static_cast<std::int64_t>(stat.ppid);
    row[kParentProcessId] =
        directory.IsHosts() ? Creators::ParentOf(static_cast<pid_t>(pid), stat.start, procParent)
                            : procParent;
    row[kThreadCount] = static_cast<std::int64_t>(stat.threads);
    row[kVirtualSize] = static_cast<std::int64_t>(stat.vsize);
    row[kWorkingSetSize] =
        static_cast<std::int64_t>(stat.rss * static_cast<std::uint64_t>(context.pageSize));
    // 100-ns units, as Windows counts process times.
    const auto hundreds = [&](std::uint64_t t) {
        return static_cast<std::int64_t>(t / ticks * 10000000ull + t % ticks * 10000000ull / ticks);
    };
    row[kUserModeTime] = hundreds(stat.utime);
    row[kKernelModeTime] = hundreds(stat.stime);
    if (context.creationDate) row[kCreationDate] = CreationDateOf(stat.start);
    if (want(kSessionId)) row[kSessionId] = SessionOf(directory, context.logins);
    if (want(kCommandLine)) {
        // Read through the same directory as the stat figures (the creation date that
        // callers join rows to processes by): a process that ended meanwhile has no row.
        const auto raw = directory.Read("cmdline", kCommandLineRead);
        if (!raw) return std::nullopt;
        if (auto line = CommandLine(*raw)) row[kCommandLine] = std::move(*line);
    }
    if (want(kHandleCount)) {
        if (auto count = directory.CountDescriptors()) row[kHandleCount] = *count;
    }
    std::string name = stat.comm;
    if (context.needImage) {
        if (auto target = directory.ImageLink()) {
            // The path the process started from, also once its file is replaced, removed or
            // renamed.
            const std::string image = directory.ImagePath(pid, stat.start, stat.execMarks, *target);
            const auto slash = image.rfind('/');
            if (slash + 1 < image.size()) name = image.substr(slash + 1);
            const std::u16string path = FromHostPath(image);
            if (!path.empty()) row[kExecutablePath] = Utf16To8(path);
        }
    }
    row[kName] = name;
    row[kCaption] = name;
    row[kDescription] = name;
    return row;
}

std::vector<Row> Rows(const std::vector<bool>& wanted) {
    const RowContext context = MakeContext(wanted);
    std::vector<Row> rows;
    for (const std::uint32_t pid : ListProcessIds()) {
        if (auto row = RowOf(pid, wanted, context)) rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace

const ClassProvider& Win32ProcessProvider() {
    // Never destroyed: the event thread may still read it while the process exits.
    static const ClassProvider* provider = new ClassProvider{"Win32_Process",
                                        {{"Caption", CIM_STRING},
                                         {"CommandLine", CIM_STRING},
                                         {"CreationDate", CIM_DATETIME},
                                         {"Description", CIM_STRING},
                                         {"ExecutablePath", CIM_STRING},
                                         {"Handle", CIM_STRING},
                                         {"HandleCount", CIM_UINT32},
                                         {"KernelModeTime", CIM_UINT64},
                                         {"Name", CIM_STRING},
                                         {"ParentProcessId", CIM_UINT32},
                                         {"ProcessId", CIM_UINT32},
                                         {"SessionId", CIM_UINT32},
                                         {"ThreadCount", CIM_UINT32},
                                         {"UserModeTime", CIM_UINT64},
                                         {"VirtualSize", CIM_UINT64},
                                         {"WorkingSetSize", CIM_UINT64}},
                                        &Rows};
    return *provider;
}

}  // namespace WinApi::Wmi

namespace WinApi::Wmi {

struct ProcessRowContext {
    std::vector<bool> all;
    RowContext context;
};

std::shared_ptr<const ProcessRowContext> NewProcessRowContext() {
    auto made = std::make_shared<ProcessRowContext>();
    made->all.assign(Win32ProcessProvider().properties.size(), true);
    made->context = MakeContext(made->all);
    return made;
}

std::optional<Row> Win32ProcessRow(std::uint32_t pid, const ProcessRowContext& context) {
    return RowOf(pid, context.all, context.context);
}

std::optional<ProcessStamp> ProcessStampOf(std::uint32_t pid) {
    const ProcessDirectory directory(pid, false);
    // The marks, the file and the link of one program (see ProcFs::ReadProgram).
    const auto reading = ProcFs::ReadProgram(directory.PathOf(""));
    if (!reading) return std::nullopt;
    const auto& stat = reading->stat;
    ProcessStamp stamp;
    stamp.start = stat.startTicks;
    stamp.marks = stat.execMarks;
    stamp.layoutHidden = stat.layoutHidden;
    // The image is the program it runs; its name is the path it started from, so that
    // neither replacing nor renaming its file is taken for an exec.
    if (reading->hasLink && reading->link.starts_with('/')) {
        stamp.facts = reading->facts;
        stamp.link = reading->link;
        stamp.image =
            directory.ImagePath(pid, stat.startTicks, stat.execMarks, reading->link, stamp.facts);
    } else {
        stamp.image = stat.comm;
    }
    stamp.ended = stat.state == 'Z' || stat.state == 'X';
    stamp.forkedNoExec = (stat.flags & ProcFs::kForkNoExec) != 0;
    return stamp;
}

}  // namespace WinApi::Wmi
