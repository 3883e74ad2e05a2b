#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/filehandles.h"
#include "winapi/files.h"
#include "winapi/jobs.h"
#include "winapi/processes_create.h"
#include "winapi/src/processobject.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

// Waits for a condition with a generous bound.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the pid is gone from /proc: ended and reaped, so no zombie is left.
bool Reaped(DWORD pid) {
    return !Exists("/proc/" + std::to_string(pid));
}

struct Child {
    PROCESS_INFORMATION info{};
    ~Child() {
        if (info.hThread) CloseHandle(info.hThread);
        if (info.hProcess) CloseHandle(info.hProcess);
    }
};

BOOL Start(const std::u16string& line, DWORD flags, Child& child, HANDLE output = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    std::u16string copy = line;
    return CreateProcessW(nullptr, copy.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startup, &child.info);
}

HANDLE OpenFile(const std::string& host, bool inheritable, DWORD flags) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
    return CreateFileW(TestUtil::WinPath(host).c_str(), FILE_READ_DATA | FILE_WRITE_DATA, 7,
                       &attributes, CREATE_ALWAYS, flags, nullptr);
}

// The pattern should not match itself (write "sleep [3]05"): pgrep runs under a shell.
std::string Pgrep(const std::string& pattern) {
    return TestUtil::Run("pgrep -f '" + pattern + "'");
}

class ProcessesTest : public ::testing::Test {
protected:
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
    const Case cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" \"a b\"  c", {u"C:\\Program Files\\x.exe", u"a b", u"c"}},
        {u"p a\\\\b \\\"q\\\" \"x\\\\\" y", {u"p", u"a\\\\b", u"\"q\"", u"x\\", u"y"}},
        {u"p \"a\"\"b\" \"\"", {u"p", u"a\"b", u""}},
        {u"p 'a\"' \"b\"", {u"p", u"'a' b"}},
        {u"C:\\dir\\p\\ x", {u"C:\\dir\\p\\", u"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessCreation::SplitCommandLine(c.line), c.args) << Utf16To8(c.line);
    }
}

TEST_F(ProcessesTest, CmdRunsTheShellWithStandardHandlesAndNoZombieRemains) {
    const std::string out = dir / "out";
    HANDLE file = OpenFile(out, true, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c read x; printf 'got:%s' \"$x\"; printf E 1>&2", CREATE_NO_WINDOW,
                      child, file));
    EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(file);
    // Standard input is empty; output and error share the file.
    EXPECT_EQ(ReadAll(out), "got:E");
    EXPECT_TRUE(Eventually([&] { return Reaped(child.info.dwProcessId); }));
}

TEST_F(ProcessesTest, TheReaperKeepsTheExitCode) {
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c exit 3", CREATE_NO_WINDOW, child));
    auto process = LookupHandleAs<ProcessObject>(child.info.hProcess);
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(
        Eventually([&] { return ChildExitCode(process->pid, process->startTicks).has_value(); }));
    EXPECT_EQ(ChildExitCode(process->pid, process->startTicks), 3u);
    EXPECT_TRUE(Reaped(child.info.dwProcessId));
}

TEST_F(ProcessesTest, TaskKillThroughTheShellKillsTheTree) {
    Child victim;
    ASSERT_TRUE(Start(u"cmd.exe /c sleep 308 & sleep 308 & wait", CREATE_NO_WINDOW, victim));
    ASSERT_TRUE(Eventually([] { return Pgrep("^sleep 308$").find('\n') != std::string::npos; }));
    Child killer;
    ASSERT_TRUE(Start(u"C:\\Windows\\System32\\cmd.exe /c taskkill /F /T /PID " +
                          Utf8To16(std::to_string(victim.info.dwProcessId)),
                      CREATE_NO_WINDOW, killer));
    EXPECT_EQ(WaitForSingleObject(victim.info.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(Eventually([] { return Pgrep("sleep [3]08").empty(); }));
    Child bad;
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
    EXPECT_EQ(ReadAll(out), "a b c\n");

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
    const DWORD error = GetLastError();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(started);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ProcessCreation::RecordedCommandLines(),
              std::vector<std::u16string>{u"powershell.exe -NoProfile -Command \"x\""});
    ProcessCreation::StopRecording();
}

TEST_F(ProcessesTest, SuspendedChildRunsNothingUntilResumed) {
    const std::string marker = dir / "ran";
    Child child;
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

    EXPECT_EQ(ResumeThread(child.info.hThread), 1u);
    EXPECT_EQ(ResumeThread(child.info.hThread), 0u);
    EXPECT_EQ(WaitForSingleObject(child.info.hThread, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(Exists(marker));
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessesTest, ClosingASuspendedChildsHandlesEndsIt) {
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c sleep 306", CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
    const DWORD pid = child.info.dwProcessId;
    CloseHandle(child.info.hThread);
    CloseHandle(child.info.hProcess);
    child.info = {};
    EXPECT_TRUE(Eventually([&] { return Reaped(pid); }));
}

TEST_F(ProcessesTest, ClosingAKillOnCloseJobKillsTheChildAndItsDescendants) {
    // A cgroup where the host allows one, and the process-group fallback.
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "process group" : "cgroup");
        if (fallback) Faults::Inject("JobCgroup", "", ERROR_ACCESS_DENIED);
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ASSERT_TRUE(
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
        EXPECT_FALSE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, 10));

        Child child;
        ASSERT_TRUE(Start(u"cmd.exe /c sleep 305 & sleep 305 & wait",
                          CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
        ASSERT_TRUE(AssignProcessToJobObject(job, child.info.hProcess));
        ASSERT_EQ(ResumeThread(child.info.hThread), 1u);
        ASSERT_TRUE(
            Eventually([] { return Pgrep("^sleep 305$").find('\n') != std::string::npos; }));
        ASSERT_TRUE(CloseHandle(job));
        EXPECT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
        EXPECT_TRUE(Eventually([] { return Pgrep("sleep [3]05").empty(); }));
        Faults::Clear();
    }
}

TEST_F(ProcessesTest, AssigningAnEndedProcessOrAFaultFails) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c true", CREATE_NO_WINDOW, child));
    ASSERT_EQ(WaitForSingleObject(child.info.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_FALSE(AssignProcessToJobObject(job, child.info.hProcess));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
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
    HANDLE private_ = OpenFile(own, false, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(inherited, INVALID_HANDLE_VALUE);
    ASSERT_NE(private_, INVALID_HANDLE_VALUE);
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    Child child;
    ASSERT_TRUE(Start(u"cmd.exe /c exec sleep 304", CREATE_SUSPENDED | CREATE_NO_WINDOW, child));
    ASSERT_TRUE(AssignProcessToJobObject(job, child.info.hProcess));
    ASSERT_EQ(ResumeThread(child.info.hThread), 1u);

    CloseHandle(inherited);
    CloseHandle(private_);
    EXPECT_TRUE(Exists(shared));  // the child still holds it
    EXPECT_FALSE(Exists(own));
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
    const std::string pid = ReadAll(dir / "child.pid");
    ASSERT_FALSE(pid.empty());
    for (const char* name : {"own.tmp", "shared-open.tmp", "shared-closed.tmp"}) {
        EXPECT_FALSE(Exists(dir / name)) << name;
    }
    // The child died with its job; its parent is gone, so it may stay a zombie a while.
    EXPECT_TRUE(Eventually([&] {
        const std::string stat = ReadAll("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() ||
               (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    }));
}

TEST_F(ProcessesTest, DuplicatedFileHandleSharesTheOffset) {
    const std::string path = dir / "dup.tmp";
    HANDLE file = OpenFile(path, false, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "hello", 5, &written, nullptr));
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(INVALID_HANDLE_VALUE, file, INVALID_HANDLE_VALUE, &copy,
                                FILE_READ_DATA, FALSE, 0));
    EXPECT_EQ(SetFilePointer(copy, 1, nullptr, FILE_BEGIN), 1u);
    char buffer[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "ello");
    LARGE_INTEGER position{};
    LARGE_INTEGER distance{};
    distance.QuadPart = -2;
    ASSERT_TRUE(SetFilePointerEx(copy, distance, &position, FILE_END));
    EXPECT_EQ(position.QuadPart, 3);
    distance.QuadPart = -10;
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
