/*
 * Tests RunCommandWithFileOps, which runs a custom command through the WinApi process layer and
 * fills a CommandExecutionResult with its output, timestamps, flags and error text. Each test
 * builds a CustomCommandSpec with Cmd, changes some options and runs it. It then checks the result
 * and what the run left on the host: children in /proc, processes matched by pgrep, open
 * descriptors, and files in the state's Windows/TEMP folder, where the output file and any
 * PowerShell script live. Errors are injected into named WinApi calls, and the command lines
 * passed to process creation are recorded; TearDown clears both.
 */
#include "framework/windows/runcommand/runcommand.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "framework/windows/winutils/winutils.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/processes_create.h"

using namespace Framework::HostProcessWin;
using Framework::HostProcess::CustomCommandSpec;
using Framework::HostProcess::ScriptIdentifiers;
using TestUtil::ErrorOf;

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 20 ms for up to 20 seconds, then checks once more after the deadline, so a condition
// that turns true during the last sleep still counts. It is used for effects that may lag behind
// the return of a run, such as file deletion and reaping.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Returns file names, not paths. The error_code overload turns a missing or unreadable directory
// into an empty set instead of an exception, so TempEmpty is also true when TEMP does not exist.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// The test process's children (any state, zombies included).
int ChildCount() {
    int count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes; entries like self or meminfo are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its
        // end. A process that exits before its stat is read gives an empty line with no ')' and is
        // skipped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, then the parent pid.
        std::istringstream fields(stat.substr(close + 2));
        std::string state, parent;
        // Example: a line "123 (sh) S 4242 ..." gives state "S" and parent "4242", which is
        // counted when this test's pid is 4242.
        fields >> state >> parent;
        if (parent == self) ++count;
    }
    return count;
}

// Counts the entries of /proc/self/fd; it is only compared against a baseline taken the same way.
int OpenDescriptors() {
    return static_cast<int>(Names("/proc/self/fd").size());
}

// Returns pgrep's output, which is empty when no full command line matches. The pattern is
// single-quoted so the shell passes regex characters through unchanged.
std::string Pgrep(const std::string& pattern) {
    return TestUtil::Run("pgrep -f '" + pattern + "'");
}

// A sleep no other process on the host runs (its fraction is this test's pid), and
// the pgrep pattern for it, which pgrep's own command line does not match.
std::string OwnSleep(const std::string& seconds) {
    return "sleep " + seconds + "." + std::to_string(::getpid());
}
// With pid 4242, OwnSleep("300") is "sleep 300.4242" and this pattern is "sleep [3]00\.4242". The
// class matches the digit in the sleep's command line, while pgrep's own command line holds the
// literal "[3]" and so fails to match.
std::string OwnSleepPattern(const std::string& seconds) {
    return "sleep [" + seconds.substr(0, 1) + "]" + seconds.substr(1) + "\\." +
           std::to_string(::getpid());
}

// Regex text of a lowercase version-4 UUID, used to match the generated names of output and script
// files.
const char* const kUuid4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Each test gets fresh temporary directories. temp is the Windows/TEMP folder under state, where
// the tests find the run's files. ids gives their name prefixes, as in
// qel_cmd_custom_command_<uuid>.TMP for output and qel_cmd_custom_command_SCRIPT_<uuid>.ps1 for
// scripts.
class RunCommandTest : public ::testing::Test {
protected:
    // Clears injected errors and stops command-line recording, so one test's setup never reaches
    // the next.
    void TearDown() override {
        WinApi::Faults::Clear();
        WinApi::ProcessCreation::StopRecording();
    }

    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
    Framework::HostFileWin::WinFileOps fileOps;
    const ScriptIdentifiers ids{"qel_cmd_custom_command", "qel_cmd_custom_command_SCRIPT"};
    const std::string temp = state / "Windows/TEMP";

    // Returns a spec with only the command set; every option keeps its default.
    CustomCommandSpec Cmd(const std::string& command) const {
        CustomCommandSpec spec;
        spec.command = command;
        return spec;
    }

    // Uses a fresh result on each call, so no field carries over from an earlier run. Tests that
    // need preset fields call RunCommandWithFileOps directly.
    CommandExecutionResult Run(const CustomCommandSpec& spec) {
        CommandExecutionResult result;
        RunCommandWithFileOps(fileOps, spec, ids, result);
        return result;
    }

    bool TempEmpty() const { return Names(temp).empty(); }
};

// Puts a stand-in "pwsh" (a shell script) first on PATH for one test.
class FakePwsh {
public:
    // Writes the body as an executable sh script named pwsh into dir and prepends dir to PATH. The
    // destructor writes the saved PATH back, as an empty string when PATH was unset.
    FakePwsh(const TestUtil::TempDir& dir, const std::string& body) {
        const std::string path = dir / "pwsh";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        const char* old = std::getenv("PATH");
        saved_ = old ? old : "";
        ::setenv("PATH", (dir.path() + ":" + saved_).c_str(), 1);
    }
    ~FakePwsh() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

}  // namespace

TEST_F(RunCommandTest, CapturesOutputAndErrorWholeAsTheHostShellDoes) {
    // The output is stdout and stderr together, in the order written. It must equal byte for byte
    // what the host sh gives for the same command with 2>&1. terminatedAt stays 0 because nothing
    // was killed.
    const std::string command = "printf 'abc\\n'; printf 'err' 1>&2";
    const auto before = std::time(nullptr);
    const auto result = Run(Cmd(command));
    const std::string host = TestUtil::Run("sh -c \"printf 'abc\\\\n'; printf 'err' 1>&2\" 2>&1");
    ASSERT_TRUE(result.output.has_value());
    EXPECT_EQ(*result.output, "abc\nerr");
    EXPECT_EQ(*result.output, host);
    EXPECT_TRUE(result.outputAvailable);
    EXPECT_FALSE(result.sizeOverflow);
    EXPECT_FALSE(result.timedOut);
    EXPECT_GE(result.startedAt, before);
    EXPECT_GE(result.completedAt, result.startedAt);
    EXPECT_EQ(result.terminatedAt, 0);
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.errorText.empty());
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}

TEST_F(RunCommandTest, MaxSizeCutsAtExactlyThatManyBytes) {
    struct Case {
        std::string command;
        std::int32_t maxSize;
        std::string output;
        bool overflow;
    };
    const std::string big(3000, 'a');
    // The output is cut at exactly maxSize bytes, and sizeOverflow is set only when the command
    // wrote more. Five bytes under a limit of 5 do not overflow, a limit of 4 keeps "1234" and
    // flags it, and a limit of 0 keeps nothing yet still flags it.
    const Case cases[] = {
        {"printf 12345", 5, "12345", false},
        {"printf 12345", 4, "1234", true},
        {"printf 12345", 0, "", true},
        {"printf '%3000s' '' | tr ' ' a", 2049, big.substr(0, 2049), true},
        {"printf '%3000s' '' | tr ' ' a", 3000, big, false},
        {"printf 12345", -1, "12345", false},  // read as the largest size
    };
    for (const auto& c : cases) {
        auto spec = Cmd(c.command);
        spec.options.maxSize = c.maxSize;
        const auto result = Run(spec);
        EXPECT_EQ(result.output.value_or("<none>"), c.output) << c.command << " " << c.maxSize;
        EXPECT_EQ(result.sizeOverflow, c.overflow) << c.command << " " << c.maxSize;
    }
}

TEST_F(RunCommandTest, TimeOutKillsTheCommandAndEverythingItStarted) {
    // Both background sleeps must be gone after the 1-second time-out, so the kill reaches every
    // process the shell started, not only the shell. The run still counts as successful, and
    // terminatedAt falls at least one second after startedAt.
    auto spec = Cmd(OwnSleep("300") + " & " + OwnSleep("300") + " & wait");
    spec.options.timeout = 1;
    spec.options.terminateTimeout = 5;
    const auto result = Run(spec);
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.timedOut);
    EXPECT_GE(result.terminatedAt, result.startedAt + 1);
    EXPECT_GE(result.completedAt, result.terminatedAt);
    EXPECT_TRUE(Eventually([] { return Pgrep(OwnSleepPattern("300")).empty(); }));
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}

TEST_F(RunCommandTest, WithoutTerminateWaitTheKilledCommandIsNotAwaited) {
    auto spec = Cmd(OwnSleep("301"));
    spec.options.timeout = 1;
    spec.options.terminateTimeoutEnabled = false;
    CommandExecutionResult result;
    // The preset shows whether the run writes completedAt. It stays 7 because with
    // terminateTimeoutEnabled off the run returns without waiting for the killed sleep, which
    // still ends later.
    result.completedAt = 7;
    RunCommandWithFileOps(fileOps, spec, ids, result);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.completedAt, 7);
    EXPECT_TRUE(Eventually([] { return Pgrep(OwnSleepPattern("301")).empty(); }));
}

TEST_F(RunCommandTest, WithoutTimeOutTheRunReturnsAtOnceAndLeavesTheFieldsAlone) {
    // A disabled time-out and an enabled one of 0 both mean no time-out. The command blocks in
    // read, yet the run returns at once. It sets startedAt and outputAvailable but leaves the
    // preset completedAt 3 and terminatedAt 4 alone.
    for (const bool enabled : {false, true}) {
        auto spec = Cmd("read x; printf late");
        spec.options.timeoutEnabled = enabled;
        spec.options.timeout = enabled ? 0 : 5;
        CommandExecutionResult result;
        result.completedAt = 3;
        result.terminatedAt = 4;
        RunCommandWithFileOps(fileOps, spec, ids, result);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.completedAt, 3);
        EXPECT_EQ(result.terminatedAt, 4);
        EXPECT_TRUE(result.outputAvailable);
        EXPECT_GT(result.startedAt, 0);
    }
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}

TEST_F(RunCommandTest, OutputFileExistsDuringTheRunAndIsGoneAfterwards) {
    // The command lists TEMP while it runs, so its output shows exactly one entry followed by ls's
    // newline. That entry is its own output file, named from the ids prefix, a UUID and .TMP.
    const auto result = Run(Cmd("ls '" + temp + "'"));
    const std::regex name(std::string("qel_cmd_custom_command_") + kUuid4 + "\\.TMP\n");
    EXPECT_TRUE(std::regex_match(result.output.value_or(""), name)) << result.output.value_or("");
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}

TEST_F(RunCommandTest, MandatoryWaitHoldsTheAnswerBack) {
    auto spec = Cmd("true");
    spec.options.mandatoryWaitTimeEnabled = true;
    // A command that ends at once is still held back at least 2 seconds. completedAt includes that
    // wait, and the wait is not counted as a time-out.
    spec.options.mandatoryWaitTime = 2;
    const auto start = Clock::now();
    const auto result = Run(spec);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(result.timedOut);
    EXPECT_GE(result.completedAt, result.startedAt + 2);
}

TEST_F(RunCommandTest, WithoutCaptureNothingIsRedirectedOrRead) {
    const std::string listing = dir / "listing";
    auto spec = Cmd("ls '" + temp + "' > '" + listing + "'; printf out");
    // With capture off no output file is created in TEMP, so the listing the command writes is
    // empty, and nothing is read back into output.
    spec.options.captureOutput = false;
    const auto result = Run(spec);
    EXPECT_FALSE(result.output.has_value());
    EXPECT_FALSE(result.outputAvailable);
    std::ifstream in(listing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST_F(RunCommandTest, PowerShellCommandLineIsBuiltExactly) {
    // The fake prints a listing of TEMP, then each argument in brackets, so its output shows which
    // files exist during the run and how sh split the command line.
    FakePwsh pwsh(dir, "ls '" + temp + "'; for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    WinApi::ProcessCreation::StartRecording();
    auto spec = Cmd("Write-Output 'hi'");
    spec.executionType = Framework::HostProcess::kExecutionTypePowerShell;
    spec.shellArguments = "-NoProfile -ExecutionPolicy Bypass";
    spec.scriptArguments = "-Name \"a b\"";
    const auto result = Run(spec);
    const auto lines = WinApi::ProcessCreation::RecordedCommandLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = Framework::WinUtils::WideToUtf8(lines[0]);
    const std::regex pathPattern(std::string("C:.*\\\\qel_cmd_custom_command_SCRIPT_") + kUuid4 +
                                 "\\.ps1");
    std::smatch path;
    ASSERT_TRUE(std::regex_search(line, path, pathPattern)) << line;
    // After the shell arguments, -Command opens the script with read, write and delete sharing and
    // runs it as a script block. The path sits between '" and '", and the double quotes of the
    // script arguments are turned into that same pair.
    EXPECT_EQ(
        line,
        "powershell.exe -NoProfile -ExecutionPolicy Bypass -Command \"& { "
        "$fileShareMode = [System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete; "
        "$fileHandle = [System.IO.File]::Open('\"" +
            path.str() +
            "'\", [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, $fileShareMode); "
            "$streamReader = New-Object System.IO.StreamReader -ArgumentList $fileHandle; "
            "$script = $streamReader.ReadToEnd(); "
            "$streamReader.Close(); "
            "$scriptBlock = [ScriptBlock]::Create($script); "
            "& $scriptBlock -Name '\"a b'\"; }\"");
    // While pwsh runs, both files exist; the script holds the command text unchanged.
    const std::string output = result.output.value_or("");
    // Only the file name is compared, because the fake lists TEMP by its host path, not by the C:
    // path in the command line.
    const std::string scriptName = path.str().substr(path.str().rfind('\\') + 1);
    EXPECT_NE(output.find(scriptName), std::string::npos) << output;
    EXPECT_TRUE(std::regex_search(
        output, std::regex(std::string("qel_cmd_custom_command_") + kUuid4 + "\\.TMP")));
    // These are pwsh's first four arguments as sh splits them on spaces.
    EXPECT_NE(output.find("[-NoProfile][-ExecutionPolicy][Bypass][-Command]"), std::string::npos)
        << output;
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}

TEST_F(RunCommandTest, PowerShellScriptFileHoldsTheScriptWhileTheCommandRuns) {
    // The fake prints the .ps1 found in TEMP. This shows the command text, CRLF included, is
    // written to the script unchanged and still exists while pwsh runs.
    FakePwsh pwsh(dir, "cat '" + temp + "'/*.ps1");
    auto spec = Cmd("Write-Output \"x\"\r\n$a = 1");
    spec.executionType = Framework::HostProcess::kExecutionTypePowerShell;
    EXPECT_EQ(Run(spec).output.value_or(""), "Write-Output \"x\"\r\n$a = 1");
}

TEST_F(RunCommandTest, FailuresCarryTheirTextsAndLeaveNothingBehind) {
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    struct Case {
        std::int32_t type;
        std::string fault;
        std::string text;
        bool started;
    };
    // PATH holds only the test directory, which has no pwsh. Each case pairs an execution type, or
    // an error 5 injected into one WinApi call, with the text the run throws and errorText
    // repeats. started tells whether a command line reached process creation.
    const Case cases[] = {
        {Framework::HostProcess::kExecutionTypeShellScript, "",
         "Unknown execution type for Windows.", false},
        {Framework::HostProcess::kExecutionTypePowerShell, "",
         "Failed to create command process. Reason: 2", true},
        {0, "CreateFileW", "Failed to create temporary file. Reason: 5", false},
        {0, "CreateJobObjectW", "Failed to create job. Reason: 5", false},
        {0, "SetInformationJobObject", "Failed to set job information. Reason: 5", false},
        {0, "AssignProcessToJobObject", "Failed to add process to job. Reason: 5", true},
        {0, "ResumeThread", "Failed to resume command process main thread. Reason: 5", true},
        {0, "DuplicateHandle", "Failed to read command output from file. Reason: 5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WinApi::Faults::Clear();
        if (!c.fault.empty()) WinApi::Faults::Inject(c.fault, "", 5);
        // No pwsh anywhere on PATH.
        ::setenv("PATH", dir.path().c_str(), 1);
        WinApi::ProcessCreation::StartRecording();
        auto spec = Cmd("sleep 302");
        spec.executionType = c.type;
        CommandExecutionResult result;
        EXPECT_EQ(ErrorOf([&] { RunCommandWithFileOps(fileOps, spec, ids, result); }), c.text);
        ::setenv("PATH", saved.c_str(), 1);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorText, c.text);
        // One recorded line for cases that reached process creation, none for those that failed
        // before it.
        EXPECT_EQ(WinApi::ProcessCreation::RecordedCommandLines().size(), c.started ? 1u : 0u);
        // A child held suspended or killed is gone, and so are the files.
        EXPECT_TRUE(Eventually([] { return ChildCount() == 0; }));
        EXPECT_TRUE(Eventually([] { return Pgrep("sleep [3]02").empty(); }));
        EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
    }
}

TEST_F(RunCommandTest, ACommandLineTooLongForWindowsFailsWithItsReason) {
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        // Everything after # is a shell comment, so only the length of the line matters.
        auto spec = Cmd("printf x #" + std::string(300000, 'a'));
        spec.options.timeoutEnabled = timed;
        CommandExecutionResult result;
        EXPECT_EQ(ErrorOf([&] { RunCommandWithFileOps(fileOps, spec, ids, result); }),
                  "Failed to create command process. Reason: 206");
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.output.has_value());
    }
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}

// The output file never grows past maxSize + 1 bytes (and the file system's block): the
// rest is dropped while the command runs on to its end.
TEST_F(RunCommandTest, AFloodOfOutputNeverFillsTheDisk) {
    const std::string done = dir / "done";
    constexpr std::uint64_t kMaxSize = 1 << 20;
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        ::unlink(done.c_str());
        // The command writes 300 MiB of zeros, then creates done. done appearing proves the
        // command ran to its end although its output went far past maxSize.
        auto spec = Cmd("dd if=/dev/zero bs=1M count=300 2>/dev/null && touch '" + done + "'");
        spec.options.maxSize = static_cast<std::int32_t>(kMaxSize);
        spec.options.timeoutEnabled = timed;
        std::atomic<bool> watching{true};
        std::uint64_t largest = 0;  // the largest size or disk use of a file seen in TEMP
        // Every millisecond the watcher records the larger of each TEMP file's size and its
        // allocated 512-byte blocks. largest is read only after join, which orders the thread's
        // writes before the checks.
        std::thread watcher([&] {
            while (watching) {
                for (const auto& name : Names(temp)) {
                    struct stat st {};
                    if (::stat((temp + "/" + name).c_str(), &st) != 0) continue;
                    largest = std::max({largest, static_cast<std::uint64_t>(st.st_size),
                                        static_cast<std::uint64_t>(st.st_blocks) * 512});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto result = Run(spec);
        // Without a time-out the run does not wait; the command still runs to its end.
        EXPECT_TRUE(Eventually([&] { return ::access(done.c_str(), F_OK) == 0; }));
        EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
        watching = false;
        watcher.join();
        // Four times 1 MiB leaves room for block allocation beyond the maxSize + 1 bound.
        EXPECT_LE(largest, 4 * kMaxSize);
        EXPECT_TRUE(result.success);
        if (timed) {
            EXPECT_GE(largest, kMaxSize + 1);  // the watcher saw the file at its bound
            // In the timed run exactly kMaxSize bytes come back; the extra byte only marks the
            // overflow.
            EXPECT_EQ(result.output.value_or("").size(), kMaxSize);
            EXPECT_TRUE(result.sizeOverflow);
        }
    }
}

// A command ended from outside (here a kill of its process) is no successful run.
TEST_F(RunCommandTest, ACommandKilledFromOutsideFails) {
    auto spec = Cmd(OwnSleep("311"));
    CommandExecutionResult result;
    // The run blocks until the sleep ends, so it runs on another thread. Meanwhile this one finds
    // the sleep by its pid-tagged pattern and kills every match with SIGKILL.
    auto run = std::async(std::launch::async, [&] {
        return ErrorOf([&] { RunCommandWithFileOps(fileOps, spec, ids, result); });
    });
    std::string pids;
    ASSERT_TRUE(Eventually([&] {
        pids = Pgrep(OwnSleepPattern("311"));
        return !pids.empty();
    }));
    std::istringstream list(pids);
    for (pid_t pid = 0; list >> pid;) ::kill(pid, SIGKILL);
    // The run throws a text with the exit code the kill left, and success stays false.
    EXPECT_EQ(run.get(), "Command process was killed before it completed. Exit code: 137");
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}

// An exit code is the command's own answer, also the one a kill from outside reads as.
TEST_F(RunCommandTest, ACommandThatExitsWithAnyCodeByItselfKeepsItsOutput) {
    // Each code comes from the command's own exit, so the run succeeds and keeps its output. An
    // exit code alone never makes a run fail.
    for (const int code : {137, 136, 143, 9}) {
        SCOPED_TRACE(code);
        const auto result = Run(Cmd("printf hello; exit " + std::to_string(code)));
        EXPECT_TRUE(result.success) << result.errorText;
        ASSERT_TRUE(result.output.has_value());
        EXPECT_EQ(*result.output, "hello");
        EXPECT_TRUE(result.outputAvailable);
    }
}

TEST_F(RunCommandTest, NegativeOrHugeWaitsAreCappedAtADay) {
    // Any negative value and INT32_MAX become kLongestWaitSeconds while 120 is kept; a max size of
    // -1 becomes kLargestMaxSize.
    EXPECT_EQ(EffectiveWaitSeconds(-1), kLongestWaitSeconds);
    EXPECT_EQ(EffectiveWaitSeconds(INT32_MIN), kLongestWaitSeconds);
    EXPECT_EQ(EffectiveWaitSeconds(INT32_MAX), kLongestWaitSeconds);
    EXPECT_EQ(EffectiveWaitSeconds(120), 120u);
    EXPECT_EQ(EffectiveMaxSize(-1), kLargestMaxSize);
    EXPECT_EQ(EffectiveMaxSize(1048576), 1048576u);
    // A negative terminate wait does not hold the run once the killed child has ended.
    auto spec = Cmd("sleep 303");
    spec.options.timeout = 1;
    // The -1 becomes the longest wait, yet the run must return well within 60 seconds, because it
    // stops waiting once the killed sleep has ended.
    spec.options.terminateTimeout = -1;
    const auto start = Clock::now();
    const auto result = Run(spec);
    EXPECT_TRUE(result.timedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

TEST_F(RunCommandTest, ManyMixedRunsLeaveNoZombieDescriptorOrFile) {
    // Both the baseline count and the child check are taken only after this first run.
    Run(Cmd("true"));  // the layer's lasting descriptors (reaper) exist from here on
    ASSERT_TRUE(Eventually([] { return ChildCount() == 0; }));
    const int descriptors = OpenDescriptors();
    // Of 300 runs, i divisible by 3 print x. i = 50, 150 and 250 sleep under a 1-second time-out.
    // Other i ending in 7 use the shell-script type, which throws and is caught here. Those ending
    // in 9 run without a time-out. Example: i = 57 is a failing printf x, i = 69 an untimed printf
    // x.
    for (int i = 0; i < 300; ++i) {
        auto spec = Cmd(i % 3 == 0 ? "printf x" : "true");
        if (i % 100 == 50) {
            spec.command = "sleep 309";
            spec.options.timeout = 1;
        } else if (i % 10 == 7) {
            spec.executionType = Framework::HostProcess::kExecutionTypeShellScript;
        } else if (i % 10 == 9) {
            spec.options.timeoutEnabled = false;
        }
        CommandExecutionResult result;
        try {
            RunCommandWithFileOps(fileOps, spec, ids, result);
        } catch (const std::exception&) {
        }
    }
    EXPECT_TRUE(Eventually([] { return ChildCount() == 0; }));
    EXPECT_TRUE(Eventually([] { return Pgrep("sleep [3]09").empty(); }));
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
    // A run without a time-out leaves the last output to its pump, which ends on its own.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }));
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(RunCommandTest, RunsOnSeveralThreadsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each text is unique, such as T2-7 for thread 2, run 7. wrong[t] is written only by
        // thread t and read after join, so the counters need no lock. A mismatch means two
        // concurrent runs crossed their output files.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k) {
                const std::string text = "T" + std::to_string(t) + "-" + std::to_string(k);
                CommandExecutionResult result;
                RunCommandWithFileOps(fileOps, Cmd("printf " + text), ids, result);
                if (result.output.value_or("") != text) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_TRUE(Eventually([&] { return TempEmpty(); }));
}
