#include "framework/windows/runcommand/runcommand.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/platform/unixseconds.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/winutils/winutils.h"
#include "winapi/filehandles.h"
#include "winapi/files.h"
#include "winapi/jobs.h"
#include "winapi/pipes.h"
#include "winapi/processes.h"
#include "winapi/processes_create.h"

namespace Framework::HostProcessWin {

using namespace WinApi;
using Framework::WinUtils::Utf8ToWide;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The current-process pseudo-handle (all ones).
HANDLE const kCurrentProcess = INVALID_HANDLE_VALUE;

bool SecondsPassed(SteadyClock::time_point since, std::uint32_t seconds) {
    return SteadyClock::now() - since >= std::chrono::seconds(seconds);
}

std::runtime_error Failure(const std::string& text, DWORD code) {
    return std::runtime_error(text + std::to_string(code));
}

// Ends a child of the run; the caller reports the earlier failure, so the last error
// is kept.
void TerminateChild(HANDLE process) {
    const DWORD error = GetLastError();
    TerminateProcess(process, 0);
    SetLastError(error);
}

std::u16string PowerShellCommandLine(const CustomCommandSpec& spec,
                                     const std::u16string& scriptPath) {
    std::u16string line = u"powershell.exe";
    if (spec.shellArguments && !spec.shellArguments->empty())
        line += u" " + Utf8ToWide(*spec.shellArguments);
    line += u" -Command \"& { ";
    line +=
        u"$fileShareMode = [System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete; ";
    line += u"$fileHandle = [System.IO.File]::Open('\"" + scriptPath +
            u"'\", [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, $fileShareMode); ";
    line += u"$streamReader = New-Object System.IO.StreamReader -ArgumentList $fileHandle; ";
    line += u"$script = $streamReader.ReadToEnd(); ";
    line += u"$streamReader.Close(); ";
    line += u"$scriptBlock = [ScriptBlock]::Create($script); ";
    line += u"& $scriptBlock";
    if (spec.scriptArguments && !spec.scriptArguments->empty()) {
        std::u16string arguments;
        for (const char16_t c : Utf8ToWide(*spec.scriptArguments)) {
            if (c == u'"') {
                arguments += u"'\"";
            } else {
                arguments.push_back(c);
            }
        }
        line += u" " + arguments;
    }
    line += u"; }\"";
    return line;
}

// Waits in steps of at most one second until the child ends or the seconds have passed
// since the given moment; true when it ended.
bool WaitForChild(HANDLE process, SteadyClock::time_point since, std::uint32_t seconds) {
    for (;;) {
        const DWORD waited = WaitForSingleObject(process, 1000);
        if (waited == WAIT_OBJECT_0) return true;
        if (SecondsPassed(since, seconds)) return false;
        if (waited == WAIT_FAILED) Sleep(1000);  // never spin on a broken wait
    }
}

// How long a run that waited for its command waits for the pipe to end once the command
// and everything in its job have ended: what they wrote is in the pipe's buffer by then.
// A descendant that left the job may hold the pipe open; its output is not waited for.
constexpr auto kOutputDrainWait = std::chrono::seconds(2);
constexpr DWORD kOutputBlock = 64 * 1024;

// Moves a command's output from the pipe into the output file on a thread of its own,
// keeping at most `keep` bytes there; the rest is read and dropped, so the command runs
// on and the disk is never filled. It ends once every write end of the pipe is closed,
// and owns its handles: a run that stops waiting leaves it to finish alone.
class OutputPump : public std::enable_shared_from_this<OutputPump> {
public:
    OutputPump(HANDLE file, std::uint64_t keep) : file_(file), keep_(keep) {}

    void TakePipe(HANDLE pipe) { *pipe_.Put() = pipe; }

    void Start() {
        std::thread([pump = shared_from_this()] { pump->Run(); }).detach();
    }

    // True once the pipe has ended and everything read is in the file.
    bool WaitEnded(std::chrono::steady_clock::duration bound) {
        std::unique_lock lock(mutex_);
        return endedSignal_.wait_for(lock, bound, [this] { return ended_; });
    }

private:
    void Run() {
        std::vector<char> block(kOutputBlock);
        std::uint64_t kept = 0;
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(pipe_.Get(), block.data(), kOutputBlock, &got, nullptr) || got == 0)
                break;
            if (kept >= keep_) continue;
            const auto take = static_cast<DWORD>(std::min<std::uint64_t>(got, keep_ - kept));
            DWORD written = 0;
            // A file that takes no more (a full disk) keeps what it has.
            if (!WriteFile(file_.Get(), block.data(), take, &written, nullptr)) {
                kept = keep_;
                continue;
            }
            kept += written;
        }
        pipe_.Put();
        file_.Put();
        std::lock_guard lock(mutex_);
        ended_ = true;
        endedSignal_.notify_all();
    }

    ScopedHandle pipe_;
    ScopedHandle file_;
    const std::uint64_t keep_;
    std::mutex mutex_;
    std::condition_variable endedSignal_;
    bool ended_ = false;
};

// A child started with inheritance gets every inheritable handle of the agent: the write
// end of one run's pipe is inheritable only while that run starts its child, so that no
// other run's child holds it and keeps the pipe from ending.
std::mutex& InheritanceMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// A second handle on the output file with its own file pointer, for the pump; the run's
// read-back moves the pointer of its own.
HANDLE OpenOutputWriter(const std::u16string& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Failure("Failed to create temporary file. Reason: ", GetLastError());
    return file;
}

// SIGKILL is what ends a command from outside (another kill, the system's out-of-memory
// killer). Its exit code, 128 + 9, is also one a command may exit with by itself: only
// the signal tells them apart.
bool KilledFromOutside(HANDLE process) {
    DWORD signal = 0;
    return GetProcessExitSignal(process, &signal) && signal == SIGKILL;
}

void RunSteps(Framework::HostFileWin::WinFileOps& fileOps, const CustomCommandSpec& spec,
              const ScriptIdentifiers& identifiers, CommandExecutionResult& result) {
    const auto& options = spec.options;
    // Declared so that they close in the order script file, thread, process, job,
    // output file.
    ScopedHandle outputFile;
    ScopedHandle job;
    ScopedHandle process;
    ScopedHandle thread;
    ScopedHandle scriptFile;

    std::shared_ptr<OutputPump> pump;
    if (options.captureOutput) {
        const std::u16string outputPath =
            MakeTempFilePath(fileOps, identifiers.outputIdentifier, "TMP");
        CreateOutputFile(outputPath, outputFile);
        const std::uint64_t keep = std::uint64_t{EffectiveMaxSize(options.maxSize)} + 1;
        pump = std::make_shared<OutputPump>(OpenOutputWriter(outputPath), keep);
    }
    const std::uint32_t timeout = EffectiveWaitSeconds(options.timeout);
    const bool timed = options.timeoutEnabled && timeout > 0;
    if (timed) CreateKillOnCloseJob(job);

    std::u16string scriptPath;
    {
        std::lock_guard inheritance(InheritanceMutex());
        ScopedHandle pipeWrite;
        if (pump != nullptr) {
            SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
            HANDLE read = nullptr;
            if (!CreatePipe(&read, pipeWrite.Put(), &attributes, 0))
                throw Failure("Failed to create output pipe. Reason: ", GetLastError());
            pump->TakePipe(read);
            // The agent's end stays with the agent.
            if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0))
                throw Failure("Failed to create output pipe. Reason: ", GetLastError());
        }
        LaunchCommandProcess(fileOps, spec, identifiers, result, pipeWrite.Get(), scriptFile,
                             scriptPath, job.Get(), process, thread);
    }
    if (pump != nullptr) pump->Start();
    const auto started = SteadyClock::now();

    const std::uint32_t mandatoryWait = EffectiveWaitSeconds(options.mandatoryWaitTime);
    if (options.mandatoryWaitTimeEnabled && mandatoryWait > 0) {
        while (!SecondsPassed(started, mandatoryWait)) Sleep(1000);
    }

    bool killed = false;
    if (timed) {
        const bool ended = WaitForChild(process.Get(), started, timeout);
        if (ended) {
            result.completedAt = Framework::Platfrom::UnixSecondsNow();
            killed = KilledFromOutside(process.Get());
        }
        job.Put();  // closing the job kills everything still in it
        result.timedOut = false;
        if (!ended) {
            result.timedOut = true;
            result.terminatedAt = Framework::Platfrom::UnixSecondsNow();
            const auto terminated = SteadyClock::now();
            const std::uint32_t terminateTimeout = EffectiveWaitSeconds(options.terminateTimeout);
            if (options.terminateTimeoutEnabled && terminateTimeout > 0 &&
                WaitForChild(process.Get(), terminated, terminateTimeout)) {
                result.completedAt = Framework::Platfrom::UnixSecondsNow();
            }
        }
    }

    if (killed) {
        throw std::runtime_error("Command process was killed before it completed. Exit code: " +
                                 std::to_string(128 + SIGKILL));
    }
    if (options.captureOutput) {
        // Once the command and its descendants are gone, the pipe ends at once; without a
        // time-out the output is what has arrived so far.
        if (timed) pump->WaitEnded(kOutputDrainWait);
        ReadCommandOutput(spec, result, outputFile.Get());
    }
}

}  // namespace

std::uint32_t EffectiveWaitSeconds(std::int32_t value) {
    return std::min(static_cast<std::uint32_t>(value), kLongestWaitSeconds);
}

std::uint32_t EffectiveMaxSize(std::int32_t value) {
    return std::min(static_cast<std::uint32_t>(value), kLargestMaxSize);
}

std::u16string MakeTempFilePath(Framework::HostFileWin::WinFileOps& fileOps,
                                const std::string& identifier, const std::string& extension) {
    std::string uuid;
    std::string folder;
    try {
        uuid = Framework::Crypto::MakeCryptoOps()->GenerateUuid();
        folder = fileOps.GetTempFolder();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to construct temporary file path. Reason: ") +
                                 e.what());
    }
    return Utf8ToWide(folder + identifier + "_" + uuid + "." + extension);
}

void CreateOutputFile(const std::u16string& path, ScopedHandle& owner) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file =
        CreateFileW(path.c_str(), FILE_READ_DATA | FILE_WRITE_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                    CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Failure("Failed to create temporary file. Reason: ", GetLastError());
    *owner.Put() = file;
}

void CreateKillOnCloseJob(ScopedHandle& job) {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) throw Failure("Failed to create job. Reason: ", GetLastError());
    *job.Put() = created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &info, sizeof info))
        throw Failure("Failed to set job information. Reason: ", GetLastError());
}

void LaunchCommandProcess(Framework::HostFileWin::WinFileOps& fileOps,
                          const CustomCommandSpec& spec, const ScriptIdentifiers& identifiers,
                          CommandExecutionResult& result, HANDLE outputFile,
                          ScopedHandle& scriptFile, std::u16string& scriptPath, HANDLE job,
                          ScopedHandle& process, ScopedHandle& thread) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (outputFile != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = outputFile;
        startup.hStdError = outputFile;
    }
    DWORD flags = CREATE_NO_WINDOW;
    if (job != nullptr) flags |= CREATE_SUSPENDED;

    std::u16string commandLine;
    if (spec.executionType == Framework::HostProcess::kExecutionTypeCmd) {
        commandLine = u"cmd.exe /c " + Utf8ToWide(spec.command);
    } else if (spec.executionType == Framework::HostProcess::kExecutionTypePowerShell) {
        scriptPath = MakeTempFilePath(fileOps, identifiers.scriptIdentifier, "ps1");
        CreateOutputFile(scriptPath, scriptFile);
        DWORD written = 0;
        if (spec.command.size() > 0xFFFFFFFFu ||
            !WriteFile(scriptFile.Get(), spec.command.data(),
                       static_cast<DWORD>(spec.command.size()), &written, nullptr) ||
            written != spec.command.size()) {
            throw std::runtime_error("Failed to write script to the temp file.");
        }
        commandLine = PowerShellCommandLine(spec, scriptPath);
    } else {
        throw std::runtime_error("Unknown execution type for Windows.");
    }

    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup, &info)) {
        throw Failure("Failed to create command process. Reason: ", GetLastError());
    }
    *process.Put() = info.hProcess;
    *thread.Put() = info.hThread;

    if (job != nullptr) {
        // A child that cannot be put in the job or started is never left suspended
        // holding the run's files.
        auto abandon = [&](const char* text) {
            const DWORD error = GetLastError();
            TerminateChild(process.Get());
            thread.Put();
            process.Put();
            return Failure(text, error);
        };
        if (!AssignProcessToJobObject(job, process.Get()))
            throw abandon("Failed to add process to job. Reason: ");
        if (ResumeThread(thread.Get()) == static_cast<DWORD>(-1))
            throw abandon("Failed to resume command process main thread. Reason: ");
    }
    result.startedAt = Framework::Platfrom::UnixSecondsNow();
}

void ReadCommandOutput(const CustomCommandSpec& spec, CommandExecutionResult& result,
                       HANDLE outputFile) {
    const char* const text = "Failed to read command output from file. Reason: ";
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(kCurrentProcess, outputFile, kCurrentProcess, &duplicate, FILE_READ_DATA,
                         FALSE, 0)) {
        throw Failure(text, GetLastError());
    }
    ScopedHandle reader(duplicate);
    if (SetFilePointer(reader.Get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != ERROR_SUCCESS) {
        throw Failure(text, GetLastError());
    }
    result.sizeOverflow = false;
    const std::uint32_t maxSize = EffectiveMaxSize(spec.options.maxSize);
    std::string output;
    char block[1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(reader.Get(), block, sizeof block, &got, nullptr))
            throw Failure(text, GetLastError());
        if (got == 0) break;
        output.append(block, got);
        if (output.size() > maxSize) {
            output.resize(maxSize);
            result.sizeOverflow = true;
            break;
        }
    }
    result.output = std::move(output);
    result.outputAvailable = true;
}

void RunCommandWithFileOps(Framework::HostFileWin::WinFileOps& fileOps,
                           const CustomCommandSpec& spec, const ScriptIdentifiers& identifiers,
                           CommandExecutionResult& result) {
    try {
        RunSteps(fileOps, spec, identifiers, result);
        result.success = true;
        result.errorText.clear();
    } catch (const std::exception& e) {
        result.success = false;
        result.errorText = e.what();
        throw;
    }
}

}  // namespace Framework::HostProcessWin
