#include "framework/windows/runcommand/runcommand.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "framework/platform/unixseconds.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/winutils/winutils.h"
#include "winapi/filehandles.h"
#include "winapi/files.h"
#include "winapi/jobs.h"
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

    if (options.captureOutput) {
        CreateOutputFile(MakeTempFilePath(fileOps, identifiers.outputIdentifier, "TMP"),
                         outputFile);
    }
    const std::uint32_t timeout = EffectiveWaitSeconds(options.timeout);
    const bool timed = options.timeoutEnabled && timeout > 0;
    if (timed) CreateKillOnCloseJob(job);

    std::u16string scriptPath;
    LaunchCommandProcess(fileOps, spec, identifiers, result, outputFile.Get(), scriptFile,
                         scriptPath, job.Get(), process, thread);
    const auto started = SteadyClock::now();

    const std::uint32_t mandatoryWait = EffectiveWaitSeconds(options.mandatoryWaitTime);
    if (options.mandatoryWaitTimeEnabled && mandatoryWait > 0) {
        while (!SecondsPassed(started, mandatoryWait)) Sleep(1000);
    }

    if (timed) {
        const bool ended = WaitForChild(process.Get(), started, timeout);
        if (ended) result.completedAt = Framework::Platfrom::UnixSecondsNow();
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

    if (options.captureOutput) ReadCommandOutput(spec, result, outputFile.Get());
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
