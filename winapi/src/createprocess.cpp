#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "childlaunch.h"
#include "processobject.h"
#include "processtree.h"
#include "reaper.h"
#include "winapi/faults.h"
#include "winapi/files.h"
#include "winapi/paths.h"
#include "winapi/processes_create.h"
#include "winapi/utf.h"

extern char** environ;

namespace WinApi {

namespace {

constexpr DWORD kAllProcessAccess = 0x001FFFFF;

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// End of the program name: quoted up to the next quote, else up to the first blank;
// no escapes inside it, as Windows reads it.
std::size_t ProgramEnd(std::u16string_view line, std::size_t start, std::u16string& program) {
    std::size_t i = start;
    if (i < line.size() && line[i] == u'"') {
        const auto close = line.find(u'"', i + 1);
        const std::size_t end = close == std::u16string_view::npos ? line.size() : close;
        program.assign(line.substr(i + 1, end - i - 1));
        return close == std::u16string_view::npos ? line.size() : close + 1;
    }
    while (i < line.size() && !IsBlank(line[i])) ++i;
    program.assign(line.substr(start, i - start));
    return i;
}

std::size_t SkipBlanks(std::u16string_view line, std::size_t i) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    return i;
}

// Arguments after the program name: 2n backslashes and a quote give n backslashes and
// toggle quoting, 2n+1 give n and a literal quote; "" inside quotes is one quote.
void SplitArguments(std::u16string_view line, std::size_t i, std::vector<std::u16string>& out) {
    for (;;) {
        i = SkipBlanks(line, i);
        if (i >= line.size()) return;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char16_t c = line[i];
            if (IsBlank(c) && !quoted) break;
            if (c == u'\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == u'\\') ++count, ++i;
                if (i < line.size() && line[i] == u'"') {
                    arg.append(count / 2, u'\\');
                    if (count % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(count, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        out.push_back(std::move(arg));
    }
}

std::string Lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string BaseNameOf(const std::string& program) {
    const auto slash = program.find_last_of("\\/");
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string WithoutExe(const std::string& name) {
    if (name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".exe")
        return name.substr(0, name.size() - 4);
    return name;
}

// The Windows error for an exec that failed.
DWORD ExecError(int error) {
    switch (error) {
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case E2BIG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ErrorFromErrno(error);
    }
}

// 0 when the path names an executable file, else the Windows error.
DWORD CheckExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    return 0;
}

std::optional<std::string> FindInPath(const std::string& name) {
    if (name.empty()) return std::nullopt;
    const char* env = std::getenv("PATH");
    const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const auto colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir;
        candidate += '/';
        candidate += name;
        if (CheckExecutable(candidate) == 0) return candidate;
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

struct LaunchPlan {
    std::string path;
    std::vector<std::string> args;
    std::optional<TaskKillRequest> taskKill;
};

// "taskkill [/F] [/T] /PID n ..." runs the layer's tree kill (the one _wsystem runs) in the
// agent; the process created for it waits for the outcome on its standard input and
// ends with taskkill's exit code.
DWORD PlanTaskKill(const std::vector<std::u16string>& args, LaunchPlan& plan) {
    std::vector<std::string> words;
    for (const auto& arg : args) words.push_back(Utf16To8(arg));
    plan.taskKill = ParseTaskKill(words);
    if (!plan.taskKill) return ERROR_INVALID_PARAMETER;
    plan.path = "/bin/sh";
    plan.args = {"sh", "-c", "read code; exit \"$code\""};
    return 0;
}

// The write end of a taskkill process's standard input; closed unused when the process
// is never resumed.
struct PendingTaskKill {
    TaskKillRequest request;
    int codeWrite = -1;

    PendingTaskKill() = default;
    PendingTaskKill(const PendingTaskKill&) = delete;
    PendingTaskKill& operator=(const PendingTaskKill&) = delete;
    ~PendingTaskKill() {
        if (codeWrite >= 0) ::close(codeWrite);
    }
};

void StartTaskKill(std::shared_ptr<PendingTaskKill> pending) {
    std::thread([pending = std::move(pending)] {
        const std::string code = std::to_string(RunTaskKill(pending->request)) + "\n";
        [[maybe_unused]] auto written = ::write(pending->codeWrite, code.data(), code.size());
    }).detach();
}

// What to execute for a Windows command line; 0 or the Windows error.
DWORD PlanLaunch(LPCWSTR applicationName, std::u16string_view line, LaunchPlan& plan) {
    std::u16string program;
    std::size_t rest = 0;
    if (applicationName != nullptr) {
        program = applicationName;
        std::u16string ignored;
        rest = ProgramEnd(line, SkipBlanks(line, 0), ignored);
    } else {
        rest = ProgramEnd(line, SkipBlanks(line, 0), program);
    }
    if (program.empty()) return ERROR_FILE_NOT_FOUND;
    const std::string program8 = Utf16To8(program);
    const std::string name = Lower(WithoutExe(BaseNameOf(program8)));
    if (name == "cmd") {
        const std::size_t at = SkipBlanks(line, rest);
        if (at + 1 >= line.size() || line[at] != u'/' ||
            (line[at + 1] != u'c' && line[at + 1] != u'C'))
            return ERROR_NOT_SUPPORTED;
        // The text after /c goes to the shell as it was given.
        const std::size_t text = SkipBlanks(line, at + 2);
        plan.path = "/bin/sh";
        plan.args = {"sh", "-c", Utf16To8(line.substr(text))};
        // "taskkill ..." through the shell is the same as started directly.
        std::u16string inner;
        const std::size_t innerRest = ProgramEnd(line, text, inner);
        if (Lower(WithoutExe(Utf16To8(inner))) == "taskkill") {
            std::vector<std::u16string> innerArgs;
            SplitArguments(line, innerRest, innerArgs);
            return PlanTaskKill(innerArgs, plan);
        }
        return 0;
    }
    std::vector<std::u16string> wide;
    SplitArguments(line, rest, wide);
    if (name == "taskkill") return PlanTaskKill(wide, plan);
    if (name == "powershell") {
        auto pwsh = FindInPath("pwsh");
        if (!pwsh) return ERROR_FILE_NOT_FOUND;
        plan.path = *pwsh;
        plan.args = {"pwsh"};
    } else if (program8.find_first_of("\\/:") != std::string::npos) {
        std::string host = ToHostPath(std::u16string_view(program));
        if (host.empty()) return ERROR_PATH_NOT_FOUND;
        DWORD error = CheckExecutable(host);
        if (error == ERROR_FILE_NOT_FOUND && WithoutExe(host) != host) {
            host = WithoutExe(host);
            error = CheckExecutable(host);
        }
        if (error != 0) return error;
        plan.path = host;
        plan.args = {program8};
    } else {
        auto found = FindInPath(program8);
        if (!found) found = FindInPath(WithoutExe(program8));
        if (!found) return ERROR_FILE_NOT_FOUND;
        plan.path = *found;
        plan.args = {program8};
    }
    for (const auto& arg : wide) plan.args.push_back(Utf16To8(arg));
    return 0;
}

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "process creation needs the raw system calls of this architecture"
#endif

// The child of a launch shares the agent's memory until it execs (as posix_spawn's
// child does, which saves copying the agent's page tables), so it must not touch the
// agent's thread-local state, errno included, nor any sanitizer: it makes raw system
// calls only.
__attribute__((no_sanitize("address", "undefined"), always_inline)) inline long RawSyscall(
    long number, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
#else
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#endif
}

constexpr std::size_t kChildStackSize = 64 * 1024;

// Everything the child needs, prepared before it starts and kept until it has exec'd
// or ended. The stack is the child's own.
struct Spawn {
    LaunchPlan plan;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<int> inherited;
    std::vector<std::shared_ptr<FileObject>> keep;  // so that no descriptor is reused
    int stdinFd = -1;                               // /dev/null, owned
    int taskKillRead = -1;                          // owned; see PendingTaskKill
    int inputFd = -1;                               // what becomes the child's 0
    int stdoutFd = -1;
    int stderrFd = -1;
    int childResumeFd = -1;   // -1 when not suspended
    int parentResumeFd = -1;  // the parent's end, closed by the child
    int statusWrite = -1;     // close-on-exec: end-of-file once the child exec'd or ended
    int statusRead = -1;
    pid_t parent = 0;
    void* stack = nullptr;
    // Plain copies of the above for the child, which calls no library code.
    const char* path = nullptr;
    char* const* args = nullptr;
    char* const* environment = nullptr;
    const int* inheritedFds = nullptr;
    std::size_t inheritedCount = 0;
    // Every descriptor the child keeps at its start, ascending; it closes the rest.
    std::vector<int> keptFds;
    // The soft descriptor limit the agent started with, restored before the exec.
    bool restoreLimit = false;
    std::uint64_t limit[2] = {0, 0};

    Spawn() = default;
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
    // The fields above are read by the child while it runs on this memory: after the
    // start the parent changes none of them and tracks its closes here.
    bool childEndsClosed = false;

    ~Spawn() {
        if (!childEndsClosed) {
            if (childResumeFd >= 0) ::close(childResumeFd);
            if (statusWrite >= 0) ::close(statusWrite);
        }
        for (int fd : {stdinFd, taskKillRead, statusRead}) {
            if (fd >= 0) ::close(fd);
        }
        if (stack != nullptr) ::munmap(stack, kChildStackSize);
    }

    // Blocks until the child has exec'd or ended; its exec error, or 0.
    int AwaitExec() {
        int error = 0;
        if (statusRead < 0) return 0;
        ssize_t got;
        do {
            got = ::read(statusRead, &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        ::close(statusRead);
        statusRead = -1;
        return got == static_cast<ssize_t>(sizeof error) ? error : 0;
    }
};

__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* argument) {
    const Spawn& spawn = *static_cast<const Spawn*>(argument);
    // Nothing of the agent's stays open here, so a child that waits to be resumed pins
    // no other launch's descriptors.
    unsigned long next = 0;
    for (const int fd : spawn.keptFds) {
        const auto kept = static_cast<unsigned long>(fd);
        if (kept > next) RawSyscall(SYS_close_range, static_cast<long>(next), fd - 1, 0);
        next = kept + 1;
    }
    RawSyscall(SYS_close_range, static_cast<long>(next), static_cast<long>(~0U), 0);
    // The parent's handlers live in memory shared with it: none may run here. SIG_DFL
    // is 0, so an all-zero kernel sigaction means the default action.
    const unsigned long defaultAction[4] = {0, 0, 0, 0};
    for (long sig = 1; sig < 65; ++sig) {
        RawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(defaultAction), 0, 8);
    }
    if (spawn.childResumeFd >= 0) {
        char command = 0;
        long got;
        do {
            got = RawSyscall(SYS_read, spawn.childResumeFd, reinterpret_cast<long>(&command), 1);
        } while (got == -EINTR);
        if (got != 1) RawSyscall(SYS_exit_group, 127);
        if (command == 'J') {
            RawSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
            if (RawSyscall(SYS_getppid) != spawn.parent) RawSyscall(SYS_exit_group, 127);
        }
    }
    // Move the sources above 2 first, so that no dup3 overwrites another's source.
    const long in = RawSyscall(SYS_fcntl, spawn.inputFd, F_DUPFD_CLOEXEC, 3);
    const long out = RawSyscall(SYS_fcntl, spawn.stdoutFd, F_DUPFD_CLOEXEC, 3);
    const long err = RawSyscall(SYS_fcntl, spawn.stderrFd, F_DUPFD_CLOEXEC, 3);
    long failure = 0;
    if (in < 0 || out < 0 || err < 0) failure = in < 0 ? in : (out < 0 ? out : err);
    if (failure == 0) failure = RawSyscall(SYS_dup3, in, 0, 0);
    if (failure >= 0) failure = RawSyscall(SYS_dup3, out, 1, 0);
    if (failure >= 0) failure = RawSyscall(SYS_dup3, err, 2, 0);
    if (failure >= 0) {
        for (std::size_t i = 0; i < spawn.inheritedCount; ++i) {
            if (spawn.inheritedFds[i] > 2) RawSyscall(SYS_fcntl, spawn.inheritedFds[i], F_SETFD, 0);
        }
        if (spawn.restoreLimit) {
            RawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(spawn.limit), 0);
        }
        const unsigned long none = 0;
        RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
        failure = RawSyscall(SYS_execve, reinterpret_cast<long>(spawn.path),
                             reinterpret_cast<long>(spawn.args),
                             reinterpret_cast<long>(spawn.environment));
    }
    const int error = static_cast<int>(-failure);
    RawSyscall(SYS_write, spawn.statusWrite, reinterpret_cast<long>(&error), sizeof error);
    RawSyscall(SYS_exit_group, 127);
    return 127;
}

// A suspended child waits on its end of a socket pair until ResumeThread writes one
// byte; when every handle is closed first, it reads end-of-file and exits unrun.
struct ChildLaunch {
    std::mutex mutex;
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
    int resumeFd = -1;
    DWORD suspendCount = 0;
    bool jobMember = false;
    std::unique_ptr<Spawn> spawn;               // until the child has exec'd or ended
    std::shared_ptr<PendingTaskKill> taskKill;  // started on resume

    ~ChildLaunch();
};

struct LaunchRegistry {
    std::mutex mutex;
    std::map<std::pair<pid_t, std::uint64_t>, std::weak_ptr<ChildLaunch>> launches;
};

LaunchRegistry& Launches() {
    static LaunchRegistry* registry = new LaunchRegistry;
    return *registry;
}

ChildLaunch::~ChildLaunch() {
    if (resumeFd >= 0) ::close(resumeFd);
    // The child reads end-of-file and exits; its stack stays until then.
    if (spawn != nullptr) spawn->AwaitExec();
    auto& registry = Launches();
    std::lock_guard lock(registry.mutex);
    auto it = registry.launches.find({pid, startTicks});
    if (it != registry.launches.end() && it->second.expired()) registry.launches.erase(it);
}

class ThreadObject : public WaitableObject {
public:
    ThreadObject(std::shared_ptr<ProcessObject> process, std::shared_ptr<ChildLaunch> launch)
        : process_(std::move(process)), launch_(std::move(launch)) {}

    HandleKind Kind() const override { return HandleKind::Thread; }
    // The main thread ends with its process.
    int WaitDescriptor() const override { return -1; }
    int BeginWait() override { return process_->BeginWait(); }
    void EndWait(int fd) override { process_->EndWait(fd); }

    ChildLaunch& Launch() { return *launch_; }

private:
    std::shared_ptr<ProcessObject> process_;
    std::shared_ptr<ChildLaunch> launch_;
};

struct Recorder {
    std::mutex mutex;
    bool on = false;
    std::vector<std::u16string> lines;
};

Recorder& Recorded() {
    static Recorder* recorder = new Recorder;
    return *recorder;
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

namespace ProcessCreation {

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
    std::vector<std::u16string> out;
    std::u16string program;
    const std::size_t rest = ProgramEnd(commandLine, SkipBlanks(commandLine, 0), program);
    out.push_back(std::move(program));
    SplitArguments(commandLine, rest, out);
    return out;
}

void StartRecording() {
    auto& recorder = Recorded();
    std::lock_guard lock(recorder.mutex);
    recorder.on = true;
    recorder.lines.clear();
}

void StopRecording() {
    auto& recorder = Recorded();
    std::lock_guard lock(recorder.mutex);
    recorder.on = false;
    recorder.lines.clear();
}

std::vector<std::u16string> RecordedCommandLines() {
    auto& recorder = Recorded();
    std::lock_guard lock(recorder.mutex);
    return recorder.lines;
}

void MarkJobMember(pid_t pid, std::uint64_t startTicks) {
    std::shared_ptr<ChildLaunch> launch;
    {
        auto& registry = Launches();
        std::lock_guard lock(registry.mutex);
        auto it = registry.launches.find({pid, startTicks});
        if (it == registry.launches.end()) return;
        launch = it->second.lock();
    }
    if (launch == nullptr) return;
    std::lock_guard lock(launch->mutex);
    launch->jobMember = true;
}

}  // namespace ProcessCreation

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, STARTUPINFOW* lpStartupInfo,
                    PROCESS_INFORMATION* lpProcessInformation) {
    const std::u16string line = lpCommandLine != nullptr ? std::u16string(lpCommandLine) : u"";
    {
        auto& recorder = Recorded();
        std::lock_guard lock(recorder.mutex);
        if (recorder.on) recorder.lines.push_back(line);
    }
    if (lpProcessInformation == nullptr || lpStartupInfo == nullptr ||
        (lpCommandLine == nullptr && lpApplicationName == nullptr) || lpEnvironment != nullptr ||
        lpCurrentDirectory != nullptr) {
        // The agent always passes its own environment and directory.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (line.size() >= kMaxCommandLine) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    if (Faults::Fail("CreateProcessW", Utf16To8(line))) return FALSE;
    auto spawn = std::make_unique<Spawn>();
    if (const DWORD error = PlanLaunch(lpApplicationName, line, spawn->plan); error != 0) {
        SetLastError(error);
        return FALSE;
    }
    for (auto& arg : spawn->plan.args) spawn->argv.push_back(arg.data());
    spawn->argv.push_back(nullptr);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        spawn->envp.push_back(*entry);
    spawn->envp.push_back(nullptr);

    auto fileOf = [&](HANDLE handle) -> int {
        auto file = LookupHandleAs<FileObject>(handle);
        if (file == nullptr || file->fd < 0) return -1;
        spawn->keep.push_back(file);
        return file->fd;
    };
    spawn->stdinFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (spawn->stdinFd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    spawn->inputFd = spawn->stdinFd;
    spawn->stdoutFd = spawn->stdinFd;
    spawn->stderrFd = spawn->stdinFd;
    std::shared_ptr<PendingTaskKill> taskKill;
    if (spawn->plan.taskKill) {
        int code[2] = {-1, -1};
        if (::pipe2(code, O_CLOEXEC) != 0) {
            SetLastError(ErrorFromErrno(errno));
            return FALSE;
        }
        spawn->taskKillRead = code[0];
        spawn->inputFd = code[0];
        taskKill = std::make_shared<PendingTaskKill>();
        taskKill->request = *spawn->plan.taskKill;
        taskKill->codeWrite = code[1];
    }
    if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) {
        if (const int fd = fileOf(lpStartupInfo->hStdOutput); fd >= 0) spawn->stdoutFd = fd;
        if (const int fd = fileOf(lpStartupInfo->hStdError); fd >= 0) spawn->stderrFd = fd;
    } else if ((dwCreationFlags & CREATE_NO_WINDOW) == 0) {
        spawn->stdoutFd = 1;
        spawn->stderrFd = 2;
    }
    if (bInheritHandles) {
        for (auto& object : SnapshotHandleObjects()) {
            auto file = std::dynamic_pointer_cast<FileObject>(object);
            if (file == nullptr || !file->inheritable || file->fd < 0) continue;
            if (file->deleteOnClose) {
                // The shared lock marks the description as held; see the reaper.
                ::flock(file->fd, LOCK_SH);
                file->sharedWithChild = true;
            }
            spawn->inherited.push_back(file->fd);
            spawn->keep.push_back(std::move(file));
        }
    }

    const bool suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
    int resume[2] = {-1, -1};
    int status[2] = {-1, -1};
    if ((suspended && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, resume) != 0) ||
        ::pipe2(status, O_CLOEXEC) != 0) {
        SetLastError(ErrorFromErrno(errno));
        CloseIfOpen(resume[0]);
        CloseIfOpen(resume[1]);
        return FALSE;
    }
    spawn->childResumeFd = resume[1];
    spawn->parentResumeFd = resume[0];
    spawn->statusRead = status[0];
    spawn->statusWrite = status[1];
    spawn->parent = ::getpid();
    spawn->path = spawn->plan.path.c_str();
    spawn->args = spawn->argv.data();
    spawn->environment = spawn->envp.data();
    spawn->inheritedFds = spawn->inherited.data();
    spawn->inheritedCount = spawn->inherited.size();
    spawn->keptFds = {0,         1,        2, spawn->inputFd, spawn->stdoutFd, spawn->stderrFd,
                      status[1], resume[1]};
    spawn->keptFds.insert(spawn->keptFds.end(), spawn->inherited.begin(), spawn->inherited.end());
    std::sort(spawn->keptFds.begin(), spawn->keptFds.end());
    spawn->keptFds.erase(std::unique(spawn->keptFds.begin(), spawn->keptFds.end()),
                         spawn->keptFds.end());
    spawn->keptFds.erase(spawn->keptFds.begin(),
                         std::lower_bound(spawn->keptFds.begin(), spawn->keptFds.end(), 0));
    if (const auto original = OriginalDescriptorLimit()) {
        spawn->restoreLimit = true;
        spawn->limit[0] = original->soft;
        spawn->limit[1] = original->hard;
    }
    spawn->stack = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (spawn->stack == MAP_FAILED) {
        spawn->stack = nullptr;
        CloseIfOpen(resume[0]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The child starts with every signal blocked and unblocks them just before exec.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int pidfd = -1;
    const pid_t pid = ::clone(ChildMain, static_cast<char*>(spawn->stack) + kChildStackSize,
                              CLONE_VM | CLONE_PIDFD | SIGCHLD, spawn.get(), &pidfd);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (resume[1] >= 0) ::close(resume[1]);
    ::close(status[1]);
    spawn->childEndsClosed = true;
    if (pid < 0) {
        CloseIfOpen(resume[0]);
        SetLastError(ErrorFromErrno(cloneError));
        return FALSE;
    }
    auto fail = [&](DWORD error) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        CloseIfOpen(resume[0]);
        if (spawn != nullptr) spawn->AwaitExec();
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        SetLastError(error);
        return FALSE;
    };
    if (!suspended) {
        // End-of-file once exec succeeded; an errno when it failed.
        if (const int childError = spawn->AwaitExec(); childError != 0) {
            return fail(ExecError(childError));
        }
        spawn.reset();
    }
    const std::uint64_t startTicks = ReadProcessStartTicks(pid).value_or(0);
    auto exit = TrackChild(pid, startTicks);
    if (!Reaper::Watch(pid, pidfd, exit)) return fail(ErrorFromErrno(errno));
    // The reaper keeps its own copy; the handle holds none.
    ::close(pidfd);
    auto process =
        std::make_shared<ProcessObject>(pid, startTicks, kAllProcessAccess, std::move(exit));
    auto launch = std::make_shared<ChildLaunch>();
    launch->pid = pid;
    launch->startTicks = startTicks;
    if (suspended) {
        launch->resumeFd = resume[0];
        launch->suspendCount = 1;
        launch->spawn = std::move(spawn);
        launch->taskKill = std::move(taskKill);
        auto& registry = Launches();
        std::lock_guard lock(registry.mutex);
        registry.launches[{pid, startTicks}] = launch;
    }
    lpProcessInformation->hProcess = RegisterHandle(process);
    lpProcessInformation->hThread =
        RegisterHandle(std::make_shared<ThreadObject>(process, std::move(launch)));
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    if (taskKill != nullptr) StartTaskKill(std::move(taskKill));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD ResumeThread(HANDLE hThread) {
    auto thread = LookupHandleAs<ThreadObject>(hThread);
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    if (Faults::Fail("ResumeThread")) return static_cast<DWORD>(-1);
    auto& launch = thread->Launch();
    std::lock_guard lock(launch.mutex);
    const DWORD previous = launch.suspendCount;
    if (previous == 0) return 0;
    if (previous == 1) {
        const char command = launch.jobMember ? 'J' : 'R';
        ssize_t sent;
        do {
            sent = ::send(launch.resumeFd, &command, 1, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != 1) {
            SetLastError(ErrorFromErrno(errno));
            return static_cast<DWORD>(-1);
        }
        CloseIfOpen(launch.resumeFd);
        if (launch.taskKill != nullptr) StartTaskKill(std::move(launch.taskKill));
        // The child runs on the agent's memory until its exec; one that cannot exec
        // has ended (exit code 127) and the resume fails with the cause.
        if (launch.spawn != nullptr) {
            const int execError = launch.spawn->AwaitExec();
            launch.spawn.reset();
            if (execError != 0) {
                launch.suspendCount = 0;
                SetLastError(ExecError(execError));
                return static_cast<DWORD>(-1);
            }
        }
    }
    launch.suspendCount = previous - 1;
    return previous;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

}  // namespace WinApi
