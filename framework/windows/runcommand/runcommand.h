#pragma once

// Running one custom command as a child process: a command-shell line or a PowerShell
// script, with optional output capture, mandatory wait, time-out with a kill-on-close
// job, terminate wait and read-back of the output cut at maxSize.

#include <cstdint>
#include <string>

#include "framework/process/customcommand.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/libraries/releasehandles.h"
#include "winapi/base.h"

namespace Framework::HostProcessWin {

using Framework::HostProcess::CommandExecutionResult;
using Framework::HostProcess::CustomCommandSpec;
using Framework::HostProcess::ScriptIdentifiers;
using Framework::WinUtils::ScopedHandle;

// The option numbers arrive as signed 32-bit values and are read as unsigned ones. So
// that no value makes a run wait practically forever, each wait is capped at one day
// (a negative one included); a negative maxSize reads as the largest positive one.
constexpr std::uint32_t kLongestWaitSeconds = 86400;
constexpr std::uint32_t kLargestMaxSize = 0x7FFFFFFF;
std::uint32_t EffectiveWaitSeconds(std::int32_t value);
std::uint32_t EffectiveMaxSize(std::int32_t value);

// Folder, identifier, "_", a new UUID, "." and the extension.
std::u16string MakeTempFilePath(Framework::HostFileWin::WinFileOps& fileOps,
                                const std::string& identifier, const std::string& extension);

// An inheritable read-write file, deleted by the system when its last handle closes.
void CreateOutputFile(const std::u16string& path, ScopedHandle& owner);

void CreateKillOnCloseJob(ScopedHandle& job);

// Starts the child (suspended, put in the job and resumed when there is a job) and sets
// startedAt. A child that cannot be put in the job or resumed is terminated and its
// handles closed before the failure is thrown.
void LaunchCommandProcess(Framework::HostFileWin::WinFileOps& fileOps,
                          const CustomCommandSpec& spec, const ScriptIdentifiers& identifiers,
                          CommandExecutionResult& result, WinApi::HANDLE outputFile,
                          ScopedHandle& scriptFile, std::u16string& scriptPath, WinApi::HANDLE job,
                          ScopedHandle& process, ScopedHandle& thread);

void ReadCommandOutput(const CustomCommandSpec& spec, CommandExecutionResult& result,
                       WinApi::HANDLE outputFile);

// The whole run. Sets result.success, or result.errorText before rethrowing a failure.
void RunCommandWithFileOps(Framework::HostFileWin::WinFileOps& fileOps,
                           const CustomCommandSpec& spec, const ScriptIdentifiers& identifiers,
                           CommandExecutionResult& result);

}  // namespace Framework::HostProcessWin
