#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/process/iprocopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/procops/winprocessinfo.h"
#include "winapi/base.h"

namespace Framework::HostProcessWin {

// Process operations over the Windows calls. Keeps no state besides the file
// operations used to normalise image paths, so one object serves several threads.
class WinProcOps : public Framework::HostProcess::IProcOpsInterface {
public:
    WinProcOps() = default;
    ~WinProcOps() override = default;

    void RunCommand(const Framework::HostProcess::CustomCommandSpec& spec,
                    const Framework::HostProcess::ScriptIdentifiers& identifiers,
                    Framework::HostProcess::CommandExecutionResult& result) override;
    void GetRunningProcesses(Framework::HostProcess::RunningProcessMap& processes,
                             bool skipPaths) override;
    bool IsValidProcessId(std::int64_t pid) override;
    std::uint64_t CurrentThreadId() override;
    std::int64_t CurrentProcessId() override;
    std::string GetCurrentProcessPath() override;
    std::string GetProcessPathByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info) override;
    std::string GetProcessPath(std::int64_t pid, bool& isPath) override;
    Framework::HostProcess::ProcessTimes GetProcessCpuTimesByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info) override;
    Framework::HostProcess::ProcessTimes GetProcessCpuTimes(std::int64_t pid) override;
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemoryByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info) override;
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemory(std::int64_t pid) override;
    Framework::HostProcess::ProcessIoCounters GetProcessIoByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info) override;
    Framework::HostProcess::ProcessIoCounters GetProcessIo(std::int64_t pid) override;
    Framework::Platfrom::UserInfo GetProcessOwnerByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info) override;
    Framework::Platfrom::UserInfo GetProcessOwner(std::int64_t pid) override;
    std::uint32_t GetThreadCountByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info) override;
    std::uint32_t GetThreadCount(std::int64_t pid) override;
    std::uint32_t GetHandleCountByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info) override;
    std::uint32_t GetHandleCount(std::int64_t pid) override;
    void GetProcessStatsByInfo(const Framework::HostProcess::IProcessPlatformInfo& info,
                               bool withThreadCount,
                               Framework::HostProcess::ProcessStats& stats) override;
    void GetProcessStats(std::int64_t pid, bool withThreadCount,
                         Framework::HostProcess::ProcessStats& stats) override;
    bool HasProcessExitedByInfo(const Framework::HostProcess::IProcessPlatformInfo& info) override;
    bool HasProcessExited(std::int64_t pid) override;
    void KillProcessByInfo(const Framework::HostProcess::IProcessPlatformInfo& info,
                           bool killTree) override;
    void KillProcess(std::int64_t pid, bool killTree) override;
    // With `killTree`, one tree kill names every process that runs.
    std::vector<Framework::HostProcess::KillOutcome> KillProcessesByInfo(
        const std::vector<const Framework::HostProcess::IProcessPlatformInfo*>& infos,
        bool killTree) override;
    bool IsCreatedAfterParentByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& parent,
        const Framework::HostProcess::IProcessPlatformInfo& child) override;
    bool IsRunningImageByInfo(const Framework::HostProcess::IProcessPlatformInfo& info,
                              const std::string& path) override;
    std::optional<Framework::HostProcess::RunningImageFile> OpenRunningImageByInfo(
        const Framework::HostProcess::IProcessPlatformInfo& info, const std::string& imagePath,
        const std::optional<Framework::HostProcess::ImageFileId>& recorded) override;

    virtual void TerminateProcessHandle(WinApi::HANDLE process);
    virtual bool IsCreatedAfterParent(WinApi::HANDLE parent, WinApi::HANDLE child);

private:
    Framework::HostFileWin::WinFileOps m_fileOps;
};

std::shared_ptr<Framework::HostProcess::IProcOpsInterface> MakeProcOps();

// The normalised image path of a process handle; throws
// "Failed to fetch module path. Code: " with the error.
std::u16string GetProcessPathByHandle(WinApi::HANDLE process);
std::u16string GetProcessPathByHandle(const Framework::HostFileWin::WinFileOps& fileOps,
                                      WinApi::HANDLE process);

// The program the process of a handle runs now (its file and start); nothing when it cannot
// be told (ended, no image, not to be inspected).
std::optional<Framework::HostProcess::ImageFileId> GetProcessImageFileIdByHandle(
    WinApi::HANDLE process);

// The file at path, held open, while it is the file `recorded` names (its volume and file,
// and its stamp unless 0), told on the file opened. Throws ProcessEndedError when the file
// there is another or none, FileSystemNotAnsweringError when its file system did not answer
// in time.
Framework::HostProcess::RunningImageFile OpenImageFileById(
    const std::string& path, const Framework::HostProcess::ImageFileId& recorded);

}  // namespace Framework::HostProcessWin
