/*
 * Tests of process creation, jobs, handles and taskkill in the WinApi layer on Linux, checked
 * against the processes they create as seen through /proc. The helpers above the tests do the
 * checking: they parse /proc/<pid>/stat past the last ')' to get state and session, tell a reaped
 * pid from a zombie, and compare start ticks so that a reused pid does not pass for the old
 * process. Endings, reaping and kills happen asynchronously, so most checks poll through
 * Eventually instead of asserting at once. RunLaunchHelper runs an external helper binary in a
 * session of its own, collects its standard output under a time bound, and kills whatever is left
 * in that session. Tests that inject faults rely on the fixture's TearDown to clear them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/pidreuse.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/filehandles.h"
#include "winapi/files.h"
#include "winapi/jobs.h"
#include "winapi/processes.h"
#include "winapi/processes_create.h"
#include "winapi/src/processobject.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

// Waits for a condition with a generous bound.
bool Eventually(const std::function<bool()>& condition) {
    // The deadline is 20 seconds, and the condition is polled every 20 milliseconds until then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts as met.
    return condition();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What could be read; a /proc file of a process that ends meanwhile fails the read.
std::string ReadAll(const std::string& path) {
    // A file that cannot be opened leaves the stream failed with an empty range, so the result is
    // "" rather than an error.
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return {};
    }
}

// Whether the pid is gone from /proc: ended and reaped, so no zombie is left.
bool Reaped(DWORD pid) {
    return !Exists("/proc/" + std::to_string(pid));
}

// Owns the two handles that CreateProcessW returns and closes them at scope end. Tests that close
// them early reset info to {} so that the destructor does not close them a second time.
struct Child {
    PROCESS_INFORMATION info{};
    ~Child() {
        if (info.hThread) CloseHandle(info.hThread);
        if (info.hProcess) CloseHandle(info.hProcess);
    }
};

// Launches with no application name, so the program comes from the first token of the line. When
// output is given, both standard output and standard error go to it, and hStdInput stays null.
BOOL Start(const std::u16string& line, DWORD flags, Child& child, HANDLE output = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    // CreateProcessW takes a writable command-line buffer, so it gets a copy and never the
    // caller's string.
    std::u16string copy = line;
    // bInheritHandles is TRUE, so any handle opened inheritable, such as the output file, is
    // passed on to the child.
    return CreateProcessW(nullptr, copy.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startup, &child.info);
}

// CREATE_ALWAYS creates or truncates the file. The inheritable flag sets bInheritHandle, which
// decides whether Start's children receive the handle.
HANDLE OpenFile(const std::string& host, bool inheritable, DWORD flags) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
    return CreateFileW(TestUtil::WinPath(host).c_str(), FILE_READ_DATA | FILE_WRITE_DATA, 7,
                       &attributes, CREATE_ALWAYS, flags, nullptr);
}

// The pattern should not match itself (write "sleep [3]05"): pgrep runs under a shell.
std::string Pgrep(const std::string& pattern) {
    // The pattern is placed inside single quotes, so it must not contain one itself. Callers treat
    // an empty result as no match and a newline in it as at least one matching pid.
    return TestUtil::Run("pgrep -f '" + pattern + "'");
}

// Names starting with '.' are skipped, which drops "." and "..". A directory that cannot be opened
// counts as 0.
std::size_t CountEntries(const std::string& directory) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Session id and state of a process from its stat; session 0 when unreadable.
std::pair<pid_t, char> SessionAndState(pid_t pid) {
    // The command name in parentheses may itself hold spaces or ')', so the fields are read after
    // the last ')'.
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {0, '?'};
    char state = '?';
    int ppid = 0, group = 0, session = 0;
    // The fields after the name are state, parent pid, process group and session. For "42 (a b) S
    // 1 42 40 ..." this gives state 'S' and session 40.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &group, &session) != 4)
        return {0, '?'};
    return {session, state};
}

std::vector<pid_t> SessionMembers(pid_t session) {
    std::vector<pid_t> members;
    // A process that ends between the listing and the read gives session 0 and so drops out of any
    // real session.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // stoi cannot fail here, because the name was just checked to be all digits.
        const pid_t pid = std::stoi(name);
        const auto [sid, state] = SessionAndState(pid);
        // Zombies are left out: a killed but uncollected member no longer counts as alive.
        if (sid == session && state != 'Z') members.push_back(pid);
    }
    return members;
}

struct HelperRun {
    std::string output;
    // Stays -1 when the spawn fails. Otherwise waitpid fills it.
    int status = -1;
    bool timedOut = false;
    std::string leftStopped;  // processes of the helper's session still stopped at its end
};

// Runs the launch helper in a session of its own, so that a launch that signals its
// process group or stops its ancestors reaches only the helper. Bounded: on time-out
// every process of that session (all started here) is killed one by one.
HelperRun RunLaunchHelper(const std::vector<std::string>& args) {
    HelperRun run;
    int out[2];
    // The pipe is close-on-exec, so neither end leaks into other processes. The dup2 onto
    // descriptor 1 in the child yields a copy that stays open across exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<std::string> argv{QEL_LAUNCH_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers refer into argv's strings, which stay valid because argv is not changed after
    // this point.
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    // On a failed spawn the result has status -1 and empty output, which callers see as a failure.
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    // Each round waits up to 50 milliseconds for output, appends whatever arrived, and then checks
    // without blocking whether the helper has ended.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got > 0) run.output.append(buffer, static_cast<std::size_t>(got));
        }
        if (::waitpid(pid, &run.status, WNOHANG) == pid) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        run.timedOut = true;
        // Up to 100 rounds of 10 milliseconds each. Every round kills every live member again,
        // since a member may start new ones between the listing and the kills.
        for (int round = 0; round < 100 && !SessionMembers(pid).empty(); ++round) {
            for (const pid_t member : SessionMembers(pid)) ::kill(member, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::waitpid(pid, &run.status, 0);
    }
    // Even after a normal end, members still in the session are killed so that nothing outlives
    // the test. Those in state 'T' (stopped) are first recorded in leftStopped.
    for (const pid_t member : SessionMembers(pid)) {
        if (SessionAndState(member).second == 'T') run.leftStopped += std::to_string(member) + " ";
        ::kill(member, SIGKILL);
    }
    ::close(out[0]);
    return run;
}

class ProcessesTest : public ::testing::Test {
protected:
    // Runs even when a test fails midway, so a fault injected in one test never reaches the next.
    void TearDown() override { Faults::Clear(); }
    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
};

}  // namespace

TEST(CommandLineSplitting, FollowsTheWindowsRules) {
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    };
    // Backslashes are literal unless they precede a quote. Two backslashes before a quote give
    // one, three give one plus a literal quote, and a doubled quote inside quotes gives a quote.
    // In `"x\\"` the pair becomes one backslash and the quote closes the argument. Single quotes
    // have no meaning, so `'a"' "b"` is the single argument `'a' b`, and a trailing backslash as
    // in `p\` stays.
    const Case cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" \"a b\"  c", {u"C:\\Program Files\\x.exe", u"a b", u"c"}},
        {u"p a\\\\b \\\"q\\\" \"x\\\\\" y", {u"p", u"a\\\\b", u"\"q\"", u"x\\", u"y"}},
        {u"p \"a\"\"b\" \"\"", {u"p", u"a\"b", u""}},
        {u"p 'a\"' \"b\"", {u"p", u"'a' b"}},
        {u"C:\\dir\\p\\ x", {u"C:\\dir\\p\\", u"x"}},
    };
    for (const auto& c : cases) {
        // Streaming the line in UTF-8 shows which case failed.
        EXPECT_EQ(ProcessCreation::SplitCommandLine(c.line), c.args) << Utf16To8(c.line);
    }
}

TEST_F(ProcessesTest, CmdRunsTheShellWithStandardHandlesAndNoZombieRemains) {
    const std::string out = dir / "out";
    HANDLE file = OpenFile(out, true, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Child child;
    // The line is run as shell syntax. "read x" finds no input, so x stays empty, and "got:" and
    // then "E" from standard error land in the same file.
    ASSERT_TRUE(Start(u"cmd.exe /c read x; printf 'got:%s' \"$x\"; printf E 1>&2", CREATE_NO_WINDOW,
                      child, file));
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(file);
    // Standard input is empty; output and error share the file.
    EXPECT_EQ(ReadAll(out), "got:E");
    // Ending is not enough: the pid must also vanish from /proc, which only happens once the layer
    // has collected the child.
    EXPECT_TRUE(Eventually([&] { return Reaped(child.info.dwProcessId); }));
}

TEST_F(ProcessesTest, TheReaperKeepsTheExitCode) {
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c exit 3", CREATE_NO_WINDOW, child));
    // The handle's ProcessObject supplies the pid and start ticks under which the exit code is
    // looked up, so a reused pid cannot be confused with this child.
    auto process = LookupHandleAs<ProcessObject>(child.info.hProcess);
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(
        Eventually([&] { return ChildExitCode(process->pid, process->startTicks).has_value(); }));
    EXPECT_EQ(ChildExitCode(process->pid, process->startTicks), 3u);
    EXPECT_TRUE(Reaped(child.info.dwProcessId));
}

// A process killed by signal n has exit code 128 + n, as one that exits with that code
// by itself: the signal tells them apart.
TEST_F(ProcessesTest, TheExitSignalTellsAKillFromAnExitWithTheSameCode) {
    struct Case {
        const char16_t* line;
        // Exit 137 and 143 by hand reproduce the codes of SIGKILL and SIGTERM (128 plus 9 and 15),
        // so only the reported signal separates the paired cases.
        int signal;  // sent from outside, 0: none
        DWORD code;
        DWORD exitSignal;
    } cases[] = {
        {u"cmd.exe /c exit 137", 0, 137, 0},
        {u"cmd.exe /c exec sleep 313", SIGKILL, 137, SIGKILL},
        {u"cmd.exe /c exit 143", 0, 143, 0},
        {u"cmd.exe /c exec sleep 313", SIGTERM, 143, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16To8(c.line) + " signal " + std::to_string(c.signal));
        Child child;
        ASSERT_TRUE(Start(c.line, CREATE_NO_WINDOW, child));
        // Before any signal is sent, the running child reports STILL_ACTIVE as its signal.
        if (c.signal != 0) {
            DWORD signal = 0;
            ASSERT_TRUE(GetProcessExitSignal(child.info.hProcess, &signal));
            EXPECT_EQ(signal, STILL_ACTIVE);
            // dwProcessId is the Linux pid, so the signal is sent with kill() directly, bypassing
            // the layer.
            ASSERT_EQ(::kill(static_cast<pid_t>(child.info.dwProcessId), c.signal), 0);
        }
        ASSERT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
        // The same answers before and after the reaper has collected the child.
        for (int look = 0; look < 2; ++look) {
            DWORD code = 0, signal = 0;
            ASSERT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
            ASSERT_TRUE(GetProcessExitSignal(child.info.hProcess, &signal));
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(signal, c.exitSignal);
            EXPECT_TRUE(Eventually([&] { return Reaped(child.info.dwProcessId); }));
        }
    }
    // Another program's child: once it is collected, only a termination through the layer
    // is known.
    TestUtil::HelperProcess other({"sleep", "313"});
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                static_cast<DWORD>(other.pid()));
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(TerminateProcess(handle, 5));
    other.Reap();
    DWORD code = 0, signal = 0;
    EXPECT_TRUE(GetExitCodeProcess(handle, &code));
    EXPECT_TRUE(GetProcessExitSignal(handle, &signal));
    // Code 5 and SIGKILL are known because TerminateProcess went through the layer, even though
    // the layer never collected the process.
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(signal, static_cast<DWORD>(SIGKILL));
    // A null out pointer is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GetProcessExitSignal(handle, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(handle);
}

TEST_F(ProcessesTest, TaskKillThroughTheShellKillsTheTree) {
    Child victim;
    ASSERT_TRUE(Start(u"cmd.exe /c sleep 308 & sleep 308 & wait", CREATE_NO_WINDOW, victim));
    // The condition waits until at least one "sleep 308" is running before the kill is attempted.
    ASSERT_TRUE(Eventually([] { return Pgrep("^sleep 308$").find('\n') != std::string::npos; }));
    Child killer;
    // A full path to cmd.exe works as well as the bare name. /T asks for the whole tree, so both
    // background sleeps must go too.
    ASSERT_TRUE(Start(u"C:\\Windows\\System32\\cmd.exe /c taskkill /F /T /PID " +
                          Utf8To16(std::to_string(victim.info.dwProcessId)),
                      CREATE_NO_WINDOW, killer));
    EXPECT_EQ(WaitForSingleObject(victim.info.hProcess, 20000), WAIT_OBJECT_0);
    // The "[3]" keeps the pattern from matching pgrep's own command line.
    EXPECT_TRUE(Eventually([] { return Pgrep("sleep [3]08").empty(); }));
    Child bad;
    // A pid that is not a number makes the creation itself fail, with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(Start(u"taskkill /F /PID 1;reboot", 0, bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessesTest, ProgramsResolveThroughPathAndTheirAbsenceIsError2) {
    Child echo;
    const std::string out = dir / "out";
    HANDLE file = OpenFile(out, true, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(Start(u"echo.exe \"a b\" c", CREATE_NO_WINDOW, echo, file));
    EXPECT_EQ(WaitForSingleObject(echo.info.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(file);
    // echo is found through PATH with the ".exe" suffix dropped.
    EXPECT_EQ(ReadAll(out), "a b c\n");

    // One unknown bare name and one absolute path into a missing directory. Either not-found error
    // is accepted for both.
    for (const std::u16string line : {u"no-such-program-qel x", u"C:\\no\\such\\dir\\prog.exe"}) {
        Child missing;
        EXPECT_FALSE(Start(line, 0, missing));
        EXPECT_TRUE(GetLastError() == ERROR_FILE_NOT_FOUND ||
                    GetLastError() == ERROR_PATH_NOT_FOUND)
            << GetLastError();
    }
}

TEST_F(ProcessesTest, PowerShellNeedsPwshAndTheHookRecordsEveryLine) {
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    ProcessCreation::StartRecording();
    Child child;
    const BOOL started = Start(u"powershell.exe -NoProfile -Command \"x\"", 0, child);
    // The error is read before setenv and before anything else runs that could change it.
    const DWORD error = GetLastError();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(started);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    // The hook records the line even though the launch failed.
    EXPECT_EQ(ProcessCreation::RecordedCommandLines(),
              std::vector<std::u16string>{u"powershell.exe -NoProfile -Command \"x\""});
    ProcessCreation::StopRecording();
}

TEST_F(ProcessesTest, SuspendedChildRunsNothingUntilResumed) {
    const std::string marker = dir / "ran";
    Child child;
    // Suspended, the child already exists as a process but has not yet run the command.
    ASSERT_TRUE(
        Start(Utf8To16("cmd.exe /c touch " + marker), CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
    // Still the test program: the child has not exec'd anything.
    char self[4096] = {}, held[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_GT(::readlink(("/proc/" + std::to_string(child.info.dwProcessId) + "/exe").c_str(), held,
                         sizeof held - 1),
              0);
    EXPECT_STREQ(held, self);
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(Exists(marker));

    // ResumeThread returns the earlier suspend count: 1 for the first call, which starts the
    // child, and 0 for the second.
    EXPECT_EQ(ResumeThread(child.info.hThread), 1u);
    EXPECT_EQ(ResumeThread(child.info.hThread), 0u);
    // Waiting on the thread handle ends when the child ends, as waiting on the process does.
    EXPECT_EQ(WaitForSingleObject(child.info.hThread, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(Exists(marker));
    // A null handle gives -1 and ERROR_INVALID_HANDLE.
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessesTest, AProgramThatCannotExecFailsTheCreationOrTheResume) {
    // Executable, but neither a binary nor a script.
    const std::string junk = dir / "junk";
    std::ofstream(junk) << std::string("\x01\x02\x03 not a program\n");
    ::chmod(junk.c_str(), 0755);
    const std::u16string line = TestUtil::WinPath(junk);
    Child direct;
    // Run directly, the exec fails at once and the creation fails with ERROR_BAD_EXE_FORMAT.
    EXPECT_FALSE(Start(line, CREATE_NO_WINDOW, direct));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);

    Child suspended;
    // Suspended, the creation succeeds because the exec only happens at resume. The same error
    // then comes from ResumeThread.
    ASSERT_TRUE(Start(line, CREATE_SUSPENDED | CREATE_NO_WINDOW, suspended));
    EXPECT_EQ(ResumeThread(suspended.info.hThread), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(WaitForSingleObject(suspended.info.hProcess, 20000), WAIT_OBJECT_0);
    // After that failed resume the process has ended, and a second ResumeThread returns 0 instead
    // of failing.
    EXPECT_EQ(ResumeThread(suspended.info.hThread), 0u);
}

TEST_F(ProcessesTest, CommandLinesStopAtTheWindowsLimit) {
    // The limit counts the terminating null.
    const std::u16string head = u"cmd.exe /c exit 3 #";
    for (const DWORD flags : {DWORD{0}, DWORD{CREATE_SUSPENDED}}) {
        Child longest;
        // A line of kMaxCommandLine - 1 characters plus its terminating null is the longest that
        // is allowed.
        ASSERT_TRUE(Start(head + std::u16string(kMaxCommandLine - 1 - head.size(), u'a'),
                          flags | CREATE_NO_WINDOW, longest));
        if (flags != 0) {
            // In the suspended pass the long line must also survive until the resume.
            EXPECT_EQ(ResumeThread(longest.info.hThread), 1u);
        }
        EXPECT_EQ(WaitForSingleObject(longest.info.hProcess, 20000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(longest.info.hProcess, &code));
        EXPECT_EQ(code, 3u);
        // One character past the limit, and a far longer line of 300000 characters, both fail with
        // ERROR_FILENAME_EXCED_RANGE.
        for (const std::size_t size : {kMaxCommandLine, std::size_t{300000}}) {
            Child over;
            EXPECT_FALSE(Start(head + std::u16string(size - head.size(), u'a'),
                               flags | CREATE_NO_WINDOW, over));
            EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
        }
    }
}

TEST_F(ProcessesTest, ClosingASuspendedChildsHandlesEndsIt) {
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c sleep 306", CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
    const DWORD pid = child.info.dwProcessId;
    CloseHandle(child.info.hThread);
    CloseHandle(child.info.hProcess);
    // Reset so that the destructor does not close the handles again.
    child.info = {};
    // A child that was never resumed and has lost its last handles ends, and it is collected too.
    EXPECT_TRUE(Eventually([&] { return Reaped(pid); }));
}

TEST_F(ProcessesTest, ClosingAKillOnCloseJobKillsTheChildAndItsDescendants) {
    // A cgroup where the host allows one, and the process-group fallback.
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "process group" : "cgroup");
        // Failing the cgroup step with ERROR_ACCESS_DENIED forces the process-group fallback in
        // the second pass.
        if (fallback) Faults::Inject("JobCgroup", "", ERROR_ACCESS_DENIED);
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ASSERT_TRUE(
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
        // A size smaller than the structure is refused.
        EXPECT_FALSE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, 10));

        Child child;
        // The child is started suspended, so it joins the job before it starts either sleep. Both
        // sleeps are therefore created inside the job.
        ASSERT_TRUE(Start(u"cmd.exe /c sleep 305 & sleep 305 & wait",
                          CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
        ASSERT_TRUE(AssignProcessToJobObject(job, child.info.hProcess));
        ASSERT_EQ(ResumeThread(child.info.hThread), 1u);
        ASSERT_TRUE(
            Eventually([] { return Pgrep("^sleep 305$").find('\n') != std::string::npos; }));
        // Closing the only job handle must kill the child and both of its sleeps.
        ASSERT_TRUE(CloseHandle(job));
        EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
        EXPECT_TRUE(Eventually([] { return Pgrep("sleep [3]05").empty(); }));
        // Cleared at the end of each pass so the fault does not outlast its pass.
        Faults::Clear();
    }
}

TEST_F(ProcessesTest, AssigningAnEndedProcessOrAFaultFails) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c true", CREATE_NO_WINDOW, child));
    ASSERT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
    // A process that has already ended cannot join a job and gives ERROR_ACCESS_DENIED.
    EXPECT_FALSE(AssignProcessToJobObject(job, child.info.hProcess));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The injected error code is returned to the caller exactly as given.
    Faults::Inject("AssignProcessToJobObject", "", 1450);
    Child held;
    ASSERT_TRUE(Start(u"cmd.exe /c true", CREATE_SUSPENDED | CREATE_NO_WINDOW, held));
    EXPECT_FALSE(AssignProcessToJobObject(job, held.info.hProcess));
    EXPECT_EQ(GetLastError(), 1450u);
    CloseHandle(job);
}

TEST_F(ProcessesTest, InheritedDeleteOnCloseFileStaysUntilTheLastProcessClosesIt) {
    const std::string shared = dir / "shared.tmp";
    const std::string own = dir / "own.tmp";
    HANDLE inherited = OpenFile(shared, true, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL);
    // Not inheritable, so only this process ever holds a handle on own.tmp.
    HANDLE private_ = OpenFile(own, false, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(inherited, INVALID_HANDLE_VALUE);
    ASSERT_NE(private_, INVALID_HANDLE_VALUE);
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    Child child;
    // "exec" makes the sleep itself the child, so the sleep holds the inherited descriptor.
    ASSERT_TRUE(Start(u"cmd.exe /c exec sleep 304", CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
    ASSERT_TRUE(AssignProcessToJobObject(job, child.info.hProcess));
    ASSERT_EQ(ResumeThread(child.info.hThread), 1u);

    CloseHandle(inherited);
    CloseHandle(private_);
    // The parent's close does not delete shared.tmp while the child's inherited handle is open.
    // own.tmp goes at once.
    EXPECT_TRUE(Exists(shared));  // the child still holds it
    EXPECT_FALSE(Exists(own));
    // The kill-on-close job takes the child down, and with it the last handle on shared.tmp.
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(Eventually([&] { return !Exists(shared); }));
}

// When the process ends, its handles close as on Windows: its delete-on-close files go,
// also those that a child in one of its kill-on-close jobs was still holding.
TEST_F(ProcessesTest, DeleteOnCloseFilesDoNotOutliveTheProcess) {
    TestUtil::HelperProcess helper({QEL_EXIT_HELPER, dir.path()});
    ASSERT_GT(helper.pid(), 0);
    const int status = helper.Reap();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The helper writes its child's pid into this file before it ends.
    const std::string pid = ReadAll(dir / "child.pid");
    ASSERT_FALSE(pid.empty());
    for (const char* name : {"own.tmp", "shared-open.tmp", "shared-closed.tmp"}) {
        EXPECT_FALSE(Exists(dir / name)) << name;
    }
    // The child died with its job; its parent is gone, so it may stay a zombie a while.
    EXPECT_TRUE(Eventually([&] {
        // The character two places after the last ')' is the state, since a space comes between
        // them. Either the pid is gone or it is a zombie.
        const std::string stat = ReadAll("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() ||
               (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    }));
}

// A process that ends normally closes its kill-on-close jobs: the whole tree goes, also
// without cgroups, where the grandchild is out of reach of the child's death signal.
TEST_F(ProcessesTest, KillOnCloseJobsDoNotOutliveTheProcess) {
    for (const char* mode : {"tree", "tree-fallback"}) {
        SCOPED_TRACE(mode);
        ::unlink((dir / "grandchild.pid").c_str());
        TestUtil::HelperProcess helper({QEL_EXIT_HELPER, dir.path(), mode});
        ASSERT_GT(helper.pid(), 0);
        // The grandchild is running before the helper may end.
        ASSERT_TRUE(Eventually([&] { return !ReadAll(dir / "grandchild.pid").empty(); }));
        const int status = helper.Reap();
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        const std::string grandchild = ReadAll(dir / "grandchild.pid");
        const std::string stat = "/proc/" + std::to_string(std::stoi(grandchild)) + "/stat";
        EXPECT_TRUE(Eventually([&] {
            const std::string text = ReadAll(stat);
            const auto close = text.rfind(')');
            // Gone, zombie, or a name other than "(sleep)" all count as ended; the last covers the
            // pid having been reused by another program.
            return text.empty() || text.find("(sleep)") == std::string::npos ||
                   (close != std::string::npos && text.size() > close + 2 &&
                    text[close + 2] == 'Z');
        }));
    }
}

// A process that is running now, known by its pid and start time.
struct RunningProcess {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;

    // Running requires a non-zombie state and the same start ticks. A pid reused by another
    // process therefore counts as not running.
    bool Running() const {
        const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' &&
               TestUtil::StartTicksOf(pid) == startTicks;
    }
    void Kill() const {
        // Only a process still running with the recorded start ticks is killed, so a reused pid is
        // never hit.
        if (pid > 0 && Running()) ::kill(pid, SIGKILL);
    }
};

RunningProcess Named(const std::string& pidText) {
    RunningProcess process;
    // Empty text, or text with anything other than digits and newlines, leaves pid 0, which
    // Running and Kill treat as nothing.
    if (pidText.empty() || pidText.find_first_not_of("0123456789\n") != std::string::npos)
        return process;
    process.pid = std::stoi(pidText);
    process.startTicks = TestUtil::StartTicksOf(process.pid).value_or(0);
    return process;
}

// Whether any descriptor of the process is open on the file at `path`.
bool HoldsFile(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code unreadable;
        // Links are compared as resolved paths, so the caller must pass a canonical path.
        // Descriptors that cannot be read are skipped.
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path) return true;
    }
    return false;
}

// Where close_range is missing or refused, the killer that the exit starts for the open
// kill-on-close jobs closes the agent's descriptors one by one: while the agent ends it
// holds none of them (an install lock among them would refuse the next start), sees the
// agent's end and kills the whole tree, and is gone itself.
TEST_F(ProcessesTest, KillOnCloseJobsEndWithTheProcessAlsoWithoutCloseRange) {
    // canonical makes the path match the resolved links that HoldsFile compares against.
    const std::string held = std::filesystem::canonical(dir.path()) / "held";
    TestUtil::HelperProcess helper({QEL_EXIT_HELPER, dir.path(), "tree-fallback-no-close-range"});
    ASSERT_GT(helper.pid(), 0);
    RunningProcess child, grandchild, killer;
    struct Cleanup {
        const std::string go;
        RunningProcess &child, &grandchild, &killer;
        // The destructor runs on every exit from the test, including a failed assertion. It
        // releases the helper through the "go" file and kills the three processes if they are
        // still running.
        ~Cleanup() {
            std::ofstream(go) << "\n";
            for (const auto* process : {&child, &grandchild, &killer}) process->Kill();
        }
    } cleanup{dir / "go", child, grandchild, killer};
    // WNOWAIT leaves the helper uncollected, so helper.Reap() can still get its status later.
    const auto helperEnded = [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(helper.pid()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
    };
    ASSERT_TRUE(Eventually([&] { return Exists(dir / "ending") || helperEnded(); }));
    if (!Exists(dir / "ending")) {
        const int status = helper.Reap();
        // Exit status 7 is how the helper reports that no seccomp filter is available, so the test
        // is skipped.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 7) GTEST_SKIP() << "no seccomp filter here";
        FAIL() << "the helper ended early, status " << status;
    }
    child = Named(ReadAll(dir / "child.pid"));
    grandchild = Named(ReadAll(dir / "grandchild.pid"));
    ASSERT_TRUE(child.Running());
    ASSERT_TRUE(grandchild.Running());
    // The killer is the helper's only child that runs the helper's image.
    const std::string image = std::filesystem::canonical(QEL_EXIT_HELPER);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadAll(entry.path() / "stat");
        const auto close = stat.rfind(')');
        int parent = 0;
        // "%*c" skips the state and reads the parent pid. Entries whose parent is not the helper,
        // or whose executable is not the helper image, are passed over.
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1 ||
            parent != helper.pid() || TestUtil::ExeOf(std::stoi(name)) != image)
            continue;
        killer = Named(name);
    }
    ASSERT_GT(killer.pid, 0);
    // While the helper is still held at its end, the killer must drop every descriptor, including
    // the one on "held".
    EXPECT_TRUE(Eventually([&] { return !HoldsFile(killer.pid, held); }))
        << TestUtil::Run("ls -l /proc/" + std::to_string(killer.pid) + "/fd");
    EXPECT_TRUE(grandchild.Running());  // nothing is killed before the helper is gone

    // Lets the helper finish. Only then should the killer kill the child, the grandchild and
    // itself.
    std::ofstream(dir / "go") << "\n";
    const int status = helper.Reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const auto* process : {&grandchild, &child, &killer}) {
        EXPECT_TRUE(Eventually([&] { return !process->Running(); })) << process->pid;
    }
}

// The test process's cgroup v2 directory where it may create job cgroups, or "".
std::string OwnCgroup() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line, relative, mount;
    while (std::getline(cgroups, line)) {
        // The line starting with "0::" gives the cgroup v2 path. The last such line wins.
        if (line.rfind("0::", 0) == 0) relative = line.substr(3);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    while (mount.empty() && std::getline(mounts, line)) {
        if (line.find(" - cgroup2 ") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mountinfo fields are mount id, parent id, device, root within the filesystem, and
        // mount point. Only a mount of the cgroup2 root is used.
        fields >> id >> parent >> device >> root >> point;
        if (root == "/") mount = point;
    }
    if (relative.empty() || mount.empty()) return "";
    // For a relative path of "/a/b" and a mount of "/sys/fs/cgroup" this gives
    // "/sys/fs/cgroup/a/b". A relative path of "/" means the mount point itself.
    const std::string dir = mount + (relative == "/" ? "" : relative);
    // "" unless cgroup.procs is writable, that is, unless processes can be moved into cgroups
    // here.
    return ::access((dir + "/cgroup.procs").c_str(), W_OK) == 0 ? dir : "";
}

bool WriteText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A partial write counts as failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

char StateOf(pid_t pid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // '?' when the stat cannot be read or is too short to reach the state.
    return close == std::string::npos || stat.size() < close + 3 ? '?' : stat[close + 2];
}

// The first job of a process removes the job cgroups an agent that is gone left behind:
// one named for this pid namespace whose owner (pid and start time) is not running is
// killed; one named for another namespace, where the same pid means another process, is
// left alone.
TEST_F(ProcessesTest, LeftoverJobsOfAnotherPidNamespaceAreLeftAlone) {
    const std::string base = OwnCgroup();
    if (base.empty()) GTEST_SKIP() << "no cgroup v2 to create jobs in";
    char link[64] = {};
    ASSERT_GT(::readlink("/proc/self/ns/pid", link, sizeof link - 1), 0);
    // The link reads "pid:[<id>]": substr(5) drops the "pid:[" prefix, and stoull stops at the
    // closing bracket.
    const unsigned long long pidNamespace = std::stoull(std::string(link).substr(5));
    // The owner named in both is this process with a start time it does not have.
    const std::string owner = "-" + std::to_string(::getpid()) + "-1-0";
    const std::string stale = base + "/qel-job-ns" + std::to_string(pidNamespace) + owner;
    // pidNamespace + 1 names a namespace other than this one, with the same owner part.
    const std::string foreign = base + "/qel-job-ns" + std::to_string(pidNamespace + 1) + owner;
    TestUtil::HelperProcess staleMember({"sleep", "312"});
    TestUtil::HelperProcess foreignMember({"sleep", "312"});
    bool placed = true;
    for (const auto& [group, member] :
         {std::pair{stale, staleMember.pid()}, std::pair{foreign, foreignMember.pid()}}) {
        // The short-circuit stops at the first failure, so no further group is made once one step
        // fails.
        placed = placed && ::mkdir(group.c_str(), 0755) == 0 && Exists(group + "/cgroup.kill") &&
                 WriteText(group + "/cgroup.procs", std::to_string(member));
    }
    if (placed) {
        // A "tree" run creates a job, which is the first job of that helper, and this sweeps the
        // leftover groups.
        TestUtil::HelperProcess helper({QEL_EXIT_HELPER, dir.path(), "tree"});
        ASSERT_GT(helper.pid(), 0);
        const int status = helper.Reap();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The stale group's sleeper becomes a zombie, since the test is its parent and has not
        // collected it yet.
        EXPECT_TRUE(Eventually([&] { return StateOf(staleMember.pid()) == 'Z'; }));
        const char foreignState = StateOf(foreignMember.pid());
        EXPECT_TRUE(foreignState == 'S' || foreignState == 'R') << foreignState;
    }
    // Both sleepers are killed here whatever happened above, so the groups can empty.
    foreignMember.Kill();
    staleMember.Kill();
    for (const auto& group : {stale, foreign}) {
        // rmdir is retried until the groups are empty enough to be removed. ENOENT means the group
        // is already gone.
        EXPECT_TRUE(Eventually([&] { return ::rmdir(group.c_str()) == 0 || errno == ENOENT; }));
    }
    // The skip comes last so that the cleanup above runs first.
    if (!placed) GTEST_SKIP() << "the host does not let jobs be created here";
}

TEST_F(ProcessesTest, DuplicatedFileHandleSharesTheOffset) {
    const std::string path = dir / "dup.tmp";
    HANDLE file = OpenFile(path, false, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "hello", 5, &written, nullptr));
    HANDLE copy = nullptr;
    // INVALID_HANDLE_VALUE as a process handle is the current-process pseudo-handle, so this
    // duplicates within this process with read access only.
    ASSERT_TRUE(DuplicateHandle(INVALID_HANDLE_VALUE, file, INVALID_HANDLE_VALUE, &copy,
                                FILE_READ_DATA, FALSE, 0));
    EXPECT_EQ(SetFilePointer(copy, 1, nullptr, FILE_BEGIN), 1u);
    char buffer[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
    // A seek through the copy moves the original too: reading from offset 1 of "hello" gives
    // "ello".
    EXPECT_EQ(std::string(buffer, got), "ello");
    LARGE_INTEGER position{};
    LARGE_INTEGER distance{};
    distance.QuadPart = -2;
    ASSERT_TRUE(SetFilePointerEx(copy, distance, &position, FILE_END));
    // Two back from the end of the 5-byte file is offset 3.
    EXPECT_EQ(position.QuadPart, 3);
    distance.QuadPart = -10;
    // 3 - 10 would be -7, so the seek is refused with ERROR_NEGATIVE_SEEK.
    EXPECT_FALSE(SetFilePointerEx(copy, distance, &position, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // The file goes with the last handle, not the first.
    CloseHandle(file);
    EXPECT_TRUE(Exists(path));
    CloseHandle(copy);
    EXPECT_FALSE(Exists(path));
}

TEST_F(ProcessesTest, AJobMemberDiesWithTheAgentThreadThatCreatedIt) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    Child child;
    // A failing ASSERT inside the lambda only returns from the thread's function, and the checks
    // below still run.
    std::thread([&] {
        ASSERT_TRUE(
            Start(u"cmd.exe /c exec sleep 310", CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
        ASSERT_TRUE(AssignProcessToJobObject(job, child.info.hProcess));
        ASSERT_EQ(ResumeThread(child.info.hThread), 1u);
    }).join();
    // The job is still open: the thread's end alone killed the member.
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(job);
}

// A launch of taskkill never ends the launching process or what runs it: pid 0, the
// caller and its ancestors are refused with taskkill's exit code 1, and nothing is left
// stopped. The helper runs in a session of its own, so a regression hits only it.
TEST(TaskKillLaunch, RefusesPidZeroTheCallerAndItsAncestors) {
    for (const std::string line :
         {"taskkill /F /PID 0", "cmd.exe /c taskkill /F /PID 0", "taskkill /F /T /PID 0",
          "taskkill /F /T /PID {self}", "taskkill /F /T /PID {parent}",
          "cmd.exe /c taskkill /T /PID {parent}"}) {
        SCOPED_TRACE(line);
        // Each line runs in a fresh helper with "--fork". A good result is that the helper exits 0
        // and prints "exit=1" for taskkill, with nothing in its session left stopped.
        const auto run = RunLaunchHelper({"--fork", line});
        EXPECT_FALSE(run.timedOut);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        EXPECT_NE(run.output.find("exit=1\n"), std::string::npos) << run.output;
        EXPECT_EQ(run.leftStopped, "");
    }
}

TEST_F(ProcessesTest, TaskKillWithoutForceAsksTheTreeToEnd) {
    // The victim is the test's own child, not the layer's, so taskkill must find it by pid alone.
    TestUtil::HelperProcess victim({"sh", "-c", "sleep 311 & wait"});
    const pid_t victimPid = victim.pid();
    ASSERT_TRUE(Eventually([] { return !Pgrep("^sleep 311$").empty(); }));
    Child killer;
    ASSERT_TRUE(Start(u"taskkill /T /PID " + Utf8To16(std::to_string(victim.pid())),
                      CREATE_NO_WINDOW, killer));
    ASSERT_EQ(WaitForSingleObject(killer.info.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(killer.info.hProcess, &code));
    // Without /F the tree is asked to end, and taskkill reports success with 0.
    EXPECT_EQ(code, 0u);
    const int status = victim.Reap();
    // Asking the tree to end means SIGTERM, which the shell dies of.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The stopped descendant was continued and handled its SIGTERM.
    EXPECT_TRUE(Eventually([] { return Pgrep("sleep [3]11").empty(); }));

    Child gone;
    ASSERT_TRUE(
        Start(u"taskkill /F /PID " + Utf8To16(std::to_string(victimPid)), CREATE_NO_WINDOW, gone));
    ASSERT_EQ(WaitForSingleObject(gone.info.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(gone.info.hProcess, &code));
    // 128 is expected only while the pid is still unused. If a new process has taken the pid, the
    // code is left unchecked.
    if (!Exists("/proc/" + std::to_string(victimPid))) {
        EXPECT_EQ(code, 128u);
    }
}

TEST_F(ProcessesTest, ASuspendedChildHoldsNoOtherLaunchsDescriptors) {
    Child a;
    ASSERT_TRUE(Start(u"cmd.exe /c true", CREATE_SUSPENDED | CREATE_NO_WINDOW, a));
    Child b;
    ASSERT_TRUE(Start(u"cmd.exe /c true", CREATE_SUSPENDED | CREATE_NO_WINDOW, b));
    // Its standard handles, their source and its own launch's socket and status pipe.
    const std::string fds = "/proc/" + std::to_string(b.info.dwProcessId) + "/fd";
    // The polled bound is six descriptors; more would mean b inherited something from a's launch.
    EXPECT_TRUE(Eventually([&] { return CountEntries(fds) <= 6; }))
        << TestUtil::Run("ls -l " + fds);
    // Closing a's handles ends a at once: b keeps no copy of a's resume socket.
    auto closing = std::async(std::launch::async, [info = a.info] {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    });
    a.info = {};
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Resumed in every case, so the close can finish even if b held it up. The following wait then
    // joins the thread.
    ResumeThread(b.info.hThread);  // releases a close that b held up
    closing.wait();
}

TEST_F(ProcessesTest, AChildsExitCodeGoesWithItsLastHandle) {
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c exit 4", CREATE_NO_WINDOW, child));
    auto process = LookupHandleAs<ProcessObject>(child.info.hProcess);
    ASSERT_NE(process, nullptr);
    // The pid and start ticks are copied out and the object reset, so the test keeps no reference
    // to it once the handles are closed.
    const pid_t pid = process->pid;
    const std::uint64_t start = process->startTicks;
    process.reset();
    ASSERT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
    // The exit code is available while handles on the child are still open.
    EXPECT_TRUE(Eventually([&] { return ChildExitCode(pid, start) == 4u; }));
    CloseHandle(child.info.hThread);
    CloseHandle(child.info.hProcess);
    child.info = {};
    // The reaper may still hold the record for a moment: it keeps the code before it
    // collects the child.
    EXPECT_TRUE(Eventually([&] { return !ChildExitCode(pid, start).has_value(); }));

    // A handle opened by id shares the code; closed before the child ends, the record
    // still goes once the reaper is done with it.
    Child held;
    ASSERT_TRUE(Start(u"cmd.exe /c true", CREATE_SUSPENDED | CREATE_NO_WINDOW, held));
    HANDLE other =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, held.info.dwProcessId);
    ASSERT_NE(other, nullptr);
    auto opened = LookupHandleAs<ProcessObject>(other);
    const pid_t heldPid = opened->pid;
    const std::uint64_t heldStart = opened->startTicks;
    opened.reset();
    // The handle opened by id, "other", keeps the process object alive after the launch's own
    // handles are closed.
    CloseHandle(held.info.hThread);  // never resumed: it ends unrun with 127
    CloseHandle(held.info.hProcess);
    held.info = {};
    ASSERT_EQ(WaitForSingleObject(other, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    // The code reaches the handle opened by id as well.
    EXPECT_TRUE(Eventually([&] { return GetExitCodeProcess(other, &code) && code == 127; }));
    CloseHandle(other);
    // Once the last handle is closed, no exit-code record is left for that pid and start time.
    EXPECT_TRUE(Eventually([&] { return !ChildExitCode(heldPid, heldStart).has_value(); }));
}

TEST(DescriptorLimit, ACommandGetsTheSoftLimitTheAgentStartedWith) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The test needs a soft limit of 517 under the hard limit, so a hard limit of 600 or less
    // skips it.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 600) GTEST_SKIP() << "hard limit";
    const std::string hard =
        limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    const auto run = RunLaunchHelper(
        {"--limit", "517:" + std::to_string(limit.rlim_max), "cmd.exe /c ulimit -n; ulimit -H -n"});
    // The command sees the soft limit of 517 and the unchanged hard limit, and the helper then
    // reports exit=0.
    EXPECT_EQ(run.output, "517\n" + hard + "\nexit=0\n");
}

// Handles on every process of a busy host cost the agent no descriptors: under a limit of
// 1024 with more processes than that, a command still starts.
TEST(DescriptorLimit, HandlesOnEveryProcessLeaveRoomForACommand) {
    std::vector<pid_t> sleepers;
    struct Reaper {
        std::vector<pid_t>& pids;
        // The destructor kills and collects every sleeper even if an ASSERT ends the test early,
        // so none is left running.
        ~Reaper() {
            for (const pid_t pid : pids) ::kill(pid, SIGKILL);
            for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        }
    } reaper{sleepers};
    const char* argv[] = {"sleep", "600", nullptr};
    // 1500 sleepers push the number of processes past the 1024 limit that the helper runs under.
    for (int i = 0; i < 1500; ++i) {
        pid_t pid = 0;
        ASSERT_EQ(
            ::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        sleepers.push_back(pid);
    }
    // "--open-all" makes the helper take handles on processes before the command is launched.
    const auto run = RunLaunchHelper({"--limit", "1024:1024", "--open-all", "cmd.exe /c echo ran"});
    std::size_t opened = 0;
    int fds = 0;
    // The first line of output gives how many processes got handles and how many descriptors the
    // helper had.
    ASSERT_EQ(std::sscanf(run.output.c_str(), "opened=%zu fds=%d", &opened, &fds), 2) << run.output;
    EXPECT_GE(opened, sleepers.size());
    // More processes opened than the limit, yet fewer than 64 descriptors used, and the command
    // still ran.
    EXPECT_LT(fds, 64);
    EXPECT_NE(run.output.find("ran\nexit=0\n"), std::string::npos) << run.output;
}
