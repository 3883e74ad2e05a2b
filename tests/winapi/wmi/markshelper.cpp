// A program that can look like another: it sets its exec marks (the code, stack, data and
// heap addresses of /proc/<pid>/stat) to those of an earlier program, as any process may
// (prctl PR_SET_MM_MAP, no capability needed while the exe file stays), and it can put a
// new program at its own file, rewritten in place or as a new file on the freed inode.
//
// Usage: qel-winapi-marks-helper STATE
//   The first run (no STATE/marks yet) writes its stat line to STATE/marks, waits for a
//   line on the fifo STATE/go, then execs the program named in STATE/swapper with
//   "--swap STATE <its own path>". A later run sets its marks to those of STATE/marks when
//   STATE/forge exists, then waits to be killed; with STATE/fork it forks first, and the
//   child, which never execs, does so instead. Each run appends "<pid> <what>" to
//   STATE/runs: recorded, forked, forged, unforged, or a failure.
// Usage: qel-winapi-marks-helper --swap STATE IMAGE
//   Puts the content of STATE/variant at IMAGE: in place (STATE/mode "inplace"), or, for
//   "freed", removes IMAGE and makes STATE/newpath a new file on IMAGE's freed inode. With
//   STATE/forge the modification time is put back as it was. Then execs the new program
//   with STATE as its argument.
#include <fcntl.h>
#include <linux/prctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Flipped by the tests in the copy they put at a program's path: the same size, another
// content.
volatile const char kVariant[] = "qel-marks-helper-variant-0";

std::string ReadAll(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string Line(const std::string& what) {
    return std::to_string(::getpid()) + " " + what + "\n";
}

// Appends a line made before (nothing is allocated once the marks are set: the heap's
// bounds are then the forged ones).
void Append(const std::string& runs, const std::string& line) {
    const int fd = ::open(runs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

void Note(const std::string& state, const std::string& what) {
    Append(state + "/runs", Line(what));
}

// Fields of a stat line, numbered as in proc(5) (the name may hold blanks).
std::vector<std::uint64_t> StatFields(const std::string& line) {
    std::vector<std::uint64_t> fields(53, 0);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::size_t at = close + 1;
    for (std::size_t field = 3; field < fields.size(); ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        const auto end = line.find_first_of(" \n", at);
        const std::string word = line.substr(at, end == std::string::npos ? end : end - at);
        fields[field] = field == 3 ? 0 : std::strtoull(word.c_str(), nullptr, 10);
        if (end == std::string::npos) break;
        at = end;
    }
    return fields;
}

// Sets this process's code, stack, data and heap addresses to those of `earlier`, keeping
// its own arguments and environment.
bool ForgeMarks(const std::string& earlier) {
    const auto from = StatFields(earlier);
    const auto own = StatFields(ReadAll("/proc/self/stat"));
    prctl_mm_map map{};
    map.start_code = from[26];
    map.end_code = from[27];
    map.start_stack = from[28];
    map.start_data = from[45];
    map.end_data = from[46];
    map.start_brk = from[47];
    // Past the data, and past the heap this process has (nothing here grows it again).
    const auto brk = reinterpret_cast<std::uint64_t>(::sbrk(0));
    map.brk = brk > map.start_brk ? brk : map.start_brk;
    map.arg_start = own[48];
    map.arg_end = own[49];
    map.env_start = own[50];
    map.env_end = own[51];
    map.auxv = nullptr;
    map.auxv_size = 0;
    map.exe_fd = static_cast<__u32>(-1);
    return ::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) == 0;
}

[[noreturn]] void Wait() {
    for (;;) ::pause();
}

int Swap(const std::string& state, const std::string& image) {
    const std::string variant = ReadAll(state + "/variant");
    const bool forge = Exists(state + "/forge");
    const std::string mode = Trimmed(ReadAll(state + "/mode"));
    struct stat before {};
    if (variant.empty() || ::stat(image.c_str(), &before) != 0) {
        Note(state, "swap-failed");
        return 1;
    }
    std::string target = image;
    int fd = -1;
    if (mode == "inplace") {
        // The program that ran it has left it, but a reader of that process's memory (a
        // look at its /proc files) may hold its old image a moment longer: ETXTBSY till then.
        for (int i = 0; i < 1000; ++i) {
            fd = ::open(image.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd >= 0 || errno != ETXTBSY) break;
            const timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    } else {
        // The file goes; new files are made beside it until one gets its inode.
        target = Trimmed(ReadAll(state + "/newpath"));
        if (::unlink(image.c_str()) != 0) {
            Note(state, "swap-failed");
            return 1;
        }
        const auto slash = image.rfind('/');
        const std::string dir = image.substr(0, slash + 1);
        std::vector<std::string> others;
        for (int i = 0; i < 512 && fd < 0; ++i) {
            const std::string candidate = dir + ".reuse-" + std::to_string(i);
            const int made =
                ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
            if (made < 0) continue;
            struct stat st {};
            if (::fstat(made, &st) == 0 && st.st_ino == before.st_ino) {
                fd = made;
                if (::rename(candidate.c_str(), target.c_str()) != 0) {
                    ::close(fd);
                    fd = -1;
                    break;
                }
            } else {
                ::close(made);
                others.push_back(candidate);
            }
        }
        for (const auto& other : others) ::unlink(other.c_str());
    }
    if (fd < 0) {
        Note(state, mode == "inplace" ? "swap-failed" : "no-inode");
        return 1;
    }
    const bool written =
        ::write(fd, variant.data(), variant.size()) == static_cast<ssize_t>(variant.size());
    ::fchmod(fd, 0700);
    ::close(fd);
    if (!written) {
        Note(state, "swap-failed");
        return 1;
    }
    if (forge) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    std::string stateArg = state;
    char* args[] = {target.data(), stateArg.data(), nullptr};
    ::execve(target.c_str(), args, environ);
    Note(state, "exec-failed");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--swap") == 0) return Swap(argv[2], argv[3]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel-winapi-marks-helper STATE (%c)\n", kVariant[0]);
        return 2;
    }
    const std::string state = argv[1];
    const std::string marks = ReadAll(state + "/marks");
    if (marks.empty()) {
        const std::string own = ReadAll("/proc/self/stat");
        const int fd =
            ::open((state + "/marks").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, own.data(), own.size()) != static_cast<ssize_t>(own.size())) {
            Note(state, "record-failed");
            return 1;
        }
        ::close(fd);
        Note(state, "recorded");
        const int go = ::open((state + "/go").c_str(), O_RDONLY | O_CLOEXEC);
        char c = 0;
        while (go >= 0 && ::read(go, &c, 1) < 0 && errno == EINTR) {
        }
        std::string swapper = Trimmed(ReadAll(state + "/swapper"));
        std::string swap = "--swap";
        std::string stateArg = state;
        std::string image = argv[0];
        char* args[] = {swapper.data(), swap.data(), stateArg.data(), image.data(), nullptr};
        ::execve(swapper.c_str(), args, environ);
        Note(state, "exec-failed");
        return 1;
    }
    if (Exists(state + "/fork")) {
        const pid_t child = ::fork();
        if (child < 0) {
            Note(state, "fork-failed");
            return 1;
        }
        if (child > 0) {
            Note(state, "forked");
            Wait();
        }
    }
    if (Exists(state + "/forge")) {
        const std::string runs = state + "/runs";
        const std::string forged = Line("forged");
        const std::string failed = Line("forge-failed");
        Append(runs, ForgeMarks(marks) ? forged : failed);
    } else {
        Note(state, "unforged");
    }
    Wait();
}
