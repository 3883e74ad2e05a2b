#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/platform/userinfo.h"
#include "framework/process/customcommand.h"

namespace Framework::HostProcess {

// An open process. It may hold no handle when the process could not be opened.
class IProcessPlatformInfo {
public:
    virtual ~IProcessPlatformInfo() = default;
    virtual bool HasProcessHandle() const = 0;
};

// One running process, every field at its default until filled.
// The identity of the program a process runs: the file (volume and file id), the file's
// stamp (its birth and content: another for a new file on the same id, or for the file
// rewritten) and what tells one run of it from another (`start`, 0 when unknown; a process
// can set it). Two readings name the same program only when all are equal: a program put
// at the same path since is another file, the file rewritten has another stamp, and the
// same file run again is another start.
struct ImageFileId {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t start = 0;
    std::uint64_t stamp = 0;
    bool operator==(const ImageFileId&) const = default;
};

struct RunningProcessEntry {
    std::int64_t pid = -1;
    std::int64_t parentPid = -1;
    std::string path;        // full image path, or only the image name
    bool pathFound = false;  // true only when the path came from the process image
    std::shared_ptr<std::string> commandLine;
    // The running image the path was read with; absent when unknown.
    std::optional<ImageFileId> imageFile;
    std::shared_ptr<IProcessPlatformInfo> processInfo;
    std::int32_t sessionId = -1;
    bool flag = false;  // owned by the process manager; never set here
};

using RunningProcessMap = std::map<std::int64_t, std::unique_ptr<RunningProcessEntry>>;

// Kernel and user time in milliseconds; creation time in Unix seconds (-1 when none).
struct ProcessTimes {
    std::uint64_t kernelTime = 0;
    std::uint64_t userTime = 0;
    std::int64_t creationTime = -1;
};

struct ProcessMemoryCounters {
    std::uint64_t workingSet = 0;
    std::uint64_t peakWorkingSet = 0;
    std::uint64_t privateBytes = 0;
    std::uint64_t peakPrivateBytes = 0;
    std::uint64_t pageFaultCount = 0;
    std::uint64_t pagefileUsage = 0;
    std::uint64_t peakPagefileUsage = 0;
};

struct ProcessIoCounters {
    std::uint64_t readOperations = 0;
    std::uint64_t writeOperations = 0;
    std::uint64_t otherOperations = 0;
    std::uint64_t readBytes = 0;
    std::uint64_t writeBytes = 0;
    std::uint64_t otherBytes = 0;
};

// Figures of one process; -1 counts and absent parts were not read.
struct ProcessStats {
    std::int64_t threadCount = -1;
    std::int64_t handleCount = -1;
    std::unique_ptr<ProcessMemoryCounters> memory;
    std::unique_ptr<ProcessTimes> times;
    std::unique_ptr<ProcessIoCounters> io;
};

// Thrown by KillProcessByInfo when the process the info names had ended before it could
// be killed (nothing was killed).
class ProcessEndedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What became of one process of a kill over several (KillProcessesByInfo).
struct KillOutcome {
    enum class State {
        Killed,  // it ran when the kill began and the kill ended it (or its tree did)
        Ended,   // it had ended before the kill began: nothing was killed
        Failed,  // it could not be identified or ended; `error` says why
    };
    State state = State::Failed;
    std::string error;
};

// Thrown by IsRunningImageByInfo when the file system of the path gave no answer in time.
class FileSystemNotAnsweringError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The running image of a process, held open: `readPath` reaches the very file the process
// runs, whatever its image path names now, for as long as `hold` lives. The file operations
// read it through that path.
struct RunningImageFile {
    std::string readPath;
    std::shared_ptr<void> hold;
    // The process had ended: this is the file at its image path, found on the open file to
    // be the one it ran.
    bool atImagePath = false;
};

// The process operations. Every text is UTF-8. The by-info operations act on the process
// the info identifies; once it has ended they never reach another process with its id.
class IProcOpsInterface {
public:
    virtual ~IProcOpsInterface() = default;

    virtual void RunCommand(const CustomCommandSpec& spec, const ScriptIdentifiers& identifiers,
                            CommandExecutionResult& result) = 0;
    virtual void GetRunningProcesses(RunningProcessMap& processes, bool skipPaths) = 0;
    virtual bool IsValidProcessId(std::int64_t pid) = 0;
    virtual std::uint64_t CurrentThreadId() = 0;
    virtual std::int64_t CurrentProcessId() = 0;
    virtual std::string GetCurrentProcessPath() = 0;
    virtual std::string GetProcessPathByInfo(const IProcessPlatformInfo& info) = 0;
    virtual std::string GetProcessPath(std::int64_t pid, bool& isPath) = 0;
    virtual ProcessTimes GetProcessCpuTimesByInfo(const IProcessPlatformInfo& info) = 0;
    virtual ProcessTimes GetProcessCpuTimes(std::int64_t pid) = 0;
    virtual ProcessMemoryCounters GetProcessMemoryByInfo(const IProcessPlatformInfo& info) = 0;
    virtual ProcessMemoryCounters GetProcessMemory(std::int64_t pid) = 0;
    virtual ProcessIoCounters GetProcessIoByInfo(const IProcessPlatformInfo& info) = 0;
    virtual ProcessIoCounters GetProcessIo(std::int64_t pid) = 0;
    virtual Framework::Platfrom::UserInfo GetProcessOwnerByInfo(
        const IProcessPlatformInfo& info) = 0;
    virtual Framework::Platfrom::UserInfo GetProcessOwner(std::int64_t pid) = 0;
    virtual std::uint32_t GetThreadCountByInfo(const IProcessPlatformInfo& info) = 0;
    virtual std::uint32_t GetThreadCount(std::int64_t pid) = 0;
    virtual std::uint32_t GetHandleCountByInfo(const IProcessPlatformInfo& info) = 0;
    virtual std::uint32_t GetHandleCount(std::int64_t pid) = 0;
    virtual void GetProcessStatsByInfo(const IProcessPlatformInfo& info, bool withThreadCount,
                                       ProcessStats& stats) = 0;
    virtual void GetProcessStats(std::int64_t pid, bool withThreadCount, ProcessStats& stats) = 0;
    virtual bool HasProcessExitedByInfo(const IProcessPlatformInfo& info) = 0;
    virtual bool HasProcessExited(std::int64_t pid) = 0;
    virtual void KillProcessByInfo(const IProcessPlatformInfo& info, bool killTree) = 0;
    virtual void KillProcess(std::int64_t pid, bool killTree) = 0;
    // Kills the processes the infos identify, each with its children when `killTree`, as one
    // kill: all of them and their descendants are halted together, within the one deadline a
    // tree kill has, then killed. One outcome per info, in order; nothing is thrown for one.
    // This default kills them one after another.
    virtual std::vector<KillOutcome> KillProcessesByInfo(
        const std::vector<const IProcessPlatformInfo*>& infos, bool killTree) {
        std::vector<KillOutcome> outcomes(infos.size());
        for (std::size_t i = 0; i < infos.size(); ++i) {
            try {
                if (infos[i] == nullptr) throw std::runtime_error("Process handle is not present.");
                KillProcessByInfo(*infos[i], killTree);
                outcomes[i].state = KillOutcome::State::Killed;
            } catch (const ProcessEndedError& e) {
                outcomes[i] = {KillOutcome::State::Ended, e.what()};
            } catch (const std::exception& e) {
                outcomes[i] = {KillOutcome::State::Failed, e.what()};
            }
        }
        return outcomes;
    }
    // Whether the child was created at or after the parent's creation and before the
    // parent's end where that is known: a process of the pid that had ended before the
    // child was created is not its parent.
    virtual bool IsCreatedAfterParentByInfo(const IProcessPlatformInfo& parent,
                                            const IProcessPlatformInfo& child) = 0;
    // Whether the file at path is the running image of the info's process (the file it
    // executes), not another put at that path since: a process keeps its image path when the
    // file there is replaced or removed, but the facts of such a file are not its own.
    // Throws when the process cannot be asked (no handle, ended).
    virtual bool IsRunningImageByInfo(const IProcessPlatformInfo& info,
                                      const std::string& path) = 0;
    // Opens the running image of the info's process, whose image path is imagePath; nothing
    // when it runs no file of its own. With `recorded` (the image read at its exec), only
    // that image: the same volume and file, run by the same exec (its start, else its stamp).
    // Once the process has ended or runs another image, the file at imagePath while it is the
    // one recorded (the same volume and file, and the same stamp where one was recorded; with
    // none, only for a process that has ended), told on the file opened; throws
    // ProcessEndedError when that file cannot be had (nothing recorded, another file there,
    // or none). Where a running image cannot be replaced, this
    // is the file at its path while it is still the running image. Throws
    // FileSystemNotAnsweringError when that could not be told in time, and as
    // IsRunningImageByInfo when the process cannot be asked.
    virtual std::optional<RunningImageFile> OpenRunningImageByInfo(
        const IProcessPlatformInfo& info, const std::string& imagePath,
        const std::optional<ImageFileId>& recorded) {
        (void)recorded;
        if (!IsRunningImageByInfo(info, imagePath)) return std::nullopt;
        return RunningImageFile{imagePath, nullptr};
    }
};

}  // namespace Framework::HostProcess
