/*
 * Supplies gMock doubles for the host interfaces that process-query matching and the operand
 * handlers call: process, file, crypto, network and process-manager operations. It also provides a
 * fake process object and a builder for process records. FakeProcessInfo carries only a pid and a
 * handle flag, and PidOf casts any platform info back to it, so mocked per-process calls can be
 * keyed by pid. That cast holds only while every info object reaching the mocks is a
 * FakeProcessInfo. Rec builds the ProcessStaticInfo records a process-manager mock can hand out,
 * and it attaches a FakeProcessInfo unless NoInfo was called.
 */
#pragma once

// Doubles of the collaborators of process-query matching and the operand handlers.

#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/process/processinfo/iprocessmgrinterface.h"
#include "agent/process/processinfo/processstaticinfo.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/process/iprocopsinterface.h"

namespace Qel::Fql::Testing {

namespace HP = Framework::HostProcess;

class MockProcOps : public HP::IProcOpsInterface {
public:
    // The running image opens as the file at its path while it is that file, unless a test
    // says otherwise.
    MockProcOps() {
        // The default action calls the base class's own OpenRunningImageByInfo, so tests get the
        // interface's normal behaviour unless they set an expectation. Qualifying the call with
        // the base name makes it non-virtual, so it does not dispatch back into this mock.
        ON_CALL(*this, OpenRunningImageByInfo(::testing::_, ::testing::_, ::testing::_))
            .WillByDefault([this](const HP::IProcessPlatformInfo& info, const std::string& path,
                                  const std::optional<HP::ImageFileId>& recorded) {
                return HP::IProcOpsInterface::OpenRunningImageByInfo(info, path, recorded);
            });
    }
    MOCK_METHOD(std::optional<HP::RunningImageFile>, OpenRunningImageByInfo,
                (const HP::IProcessPlatformInfo&, const std::string&,
                 const std::optional<HP::ImageFileId>&),
                (override));
    // Methods without an ON_CALL return gMock's default value for their type (zero, false, empty
    // string, default-constructed struct) when no expectation sets one.
    MOCK_METHOD(void, RunCommand,
                (const HP::CustomCommandSpec&, const HP::ScriptIdentifiers&,
                 HP::CommandExecutionResult&),
                (override));
    MOCK_METHOD(void, GetRunningProcesses, (HP::RunningProcessMap&, bool), (override));
    MOCK_METHOD(bool, IsValidProcessId, (std::int64_t), (override));
    MOCK_METHOD(std::uint64_t, CurrentThreadId, (), (override));
    MOCK_METHOD(std::int64_t, CurrentProcessId, (), (override));
    MOCK_METHOD(std::string, GetCurrentProcessPath, (), (override));
    MOCK_METHOD(std::string, GetProcessPathByInfo, (const HP::IProcessPlatformInfo&), (override));
    MOCK_METHOD(std::string, GetProcessPath, (std::int64_t, bool&), (override));
    MOCK_METHOD(HP::ProcessTimes, GetProcessCpuTimesByInfo, (const HP::IProcessPlatformInfo&),
                (override));
    MOCK_METHOD(HP::ProcessTimes, GetProcessCpuTimes, (std::int64_t), (override));
    MOCK_METHOD(HP::ProcessMemoryCounters, GetProcessMemoryByInfo,
                (const HP::IProcessPlatformInfo&), (override));
    MOCK_METHOD(HP::ProcessMemoryCounters, GetProcessMemory, (std::int64_t), (override));
    MOCK_METHOD(HP::ProcessIoCounters, GetProcessIoByInfo, (const HP::IProcessPlatformInfo&),
                (override));
    MOCK_METHOD(HP::ProcessIoCounters, GetProcessIo, (std::int64_t), (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetProcessOwnerByInfo,
                (const HP::IProcessPlatformInfo&), (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetProcessOwner, (std::int64_t), (override));
    MOCK_METHOD(std::uint32_t, GetThreadCountByInfo, (const HP::IProcessPlatformInfo&), (override));
    MOCK_METHOD(std::uint32_t, GetThreadCount, (std::int64_t), (override));
    MOCK_METHOD(std::uint32_t, GetHandleCountByInfo, (const HP::IProcessPlatformInfo&), (override));
    MOCK_METHOD(std::uint32_t, GetHandleCount, (std::int64_t), (override));
    MOCK_METHOD(void, GetProcessStatsByInfo,
                (const HP::IProcessPlatformInfo&, bool, HP::ProcessStats&), (override));
    MOCK_METHOD(void, GetProcessStats, (std::int64_t, bool, HP::ProcessStats&), (override));
    MOCK_METHOD(bool, HasProcessExitedByInfo, (const HP::IProcessPlatformInfo&), (override));
    MOCK_METHOD(bool, HasProcessExited, (std::int64_t), (override));
    MOCK_METHOD(void, KillProcessByInfo, (const HP::IProcessPlatformInfo&, bool), (override));
    MOCK_METHOD(void, KillProcess, (std::int64_t, bool), (override));
    MOCK_METHOD(bool, IsCreatedAfterParentByInfo,
                (const HP::IProcessPlatformInfo&, const HP::IProcessPlatformInfo&), (override));
    MOCK_METHOD(bool, IsRunningImageByInfo, (const HP::IProcessPlatformInfo&, const std::string&),
                (override));
};

// Every method is a plain mock with no default action; unconfigured calls such as GetFileSizeBytes
// give 0 and CheckFileExists gives false.
class MockFileOps : public Framework::HostFile::IFileOpsInterface {
public:
    MOCK_METHOD(std::string, ReadTextFile, (const std::string&), (override));
    MOCK_METHOD(std::string, ReadFileHead, (const std::string&, std::uint64_t), (override));
    MOCK_METHOD(void, WriteTextFile, (const std::string&, const std::string&), (override));
    MOCK_METHOD(bool, CheckFileExists, (const std::string&), (override));
    MOCK_METHOD(bool, CheckDirectoryExists, (const std::string&), (override));
    MOCK_METHOD(bool, CreateDir, (const std::string&), (override));
    MOCK_METHOD(bool, RemovePath, (const std::string&), (override));
    MOCK_METHOD(std::uint64_t, RemoveAllPaths, (const std::string&), (override));
    MOCK_METHOD(bool, CreateDirectories, (const std::string&), (override));
    MOCK_METHOD(void, RenamePath, (const std::string&, const std::string&), (override));
    MOCK_METHOD(Framework::HostFile::FileTimes, GetFileTimes, (const std::string&), (override));
    MOCK_METHOD(std::int64_t, GetFileSizeBytes, (const std::string&), (override));
    MOCK_METHOD(bool, ReadFileStamp, (const std::string&, Framework::HostFile::FileStamp&),
                (override));
    MOCK_METHOD(std::uint64_t, GetFileAttributeFlags, (const std::string&), (override));
    MOCK_METHOD(bool, GetFileVersionDetails,
                (const std::string&, Framework::HostFile::FileVersionDetails&), (override));
    MOCK_METHOD(Framework::HostFile::SignatureStatus, VerifyFileSignature, (const std::string&),
                (override));
    MOCK_METHOD(Framework::HostFile::FileSignerInfo, GetFileSignerInfo, (const std::string&),
                (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetFileOwner, (const std::string&), (override));
    MOCK_METHOD(void, NormalizeSeparators, (std::string&), (override));
    MOCK_METHOD(std::string, GetTempFolder, (), (override));
    MOCK_METHOD(std::string, GetTempFilePath, (const std::string&), (override));
};

// DecodeText has no built-in decoding here, so a test must supply its result; GetFileMd5UpTo
// returns an empty optional unless configured.
class MockCryptoOps : public Framework::Crypto::ICryptoOpsInterface {
public:
    using CS = Framework::Crypto::CipherSettings;
    MOCK_METHOD(void, DecryptFile,
                (const CS&, const std::filesystem::path&, const std::filesystem::path&, int),
                (override));
    MOCK_METHOD(std::string, DecryptString, (const CS&, const std::string&, int), (override));
    MOCK_METHOD(void, EncryptFile,
                (const CS&, const std::filesystem::path&, const std::filesystem::path&, int),
                (override));
    MOCK_METHOD(std::string, EncryptString, (const CS&, const std::string&, int), (override));
    MOCK_METHOD(Framework::Crypto::Fingerprint, GetFileMd5, (const std::string&, int), (override));
    MOCK_METHOD(std::optional<Framework::Crypto::Fingerprint>, GetFileMd5UpTo,
                (const std::string&, int, std::uint64_t), (override));
    MOCK_METHOD(Framework::Crypto::Fingerprint, GetStringMd5, (const std::string&, int),
                (override));
    MOCK_METHOD(std::string, GenerateUuid, (), (override));
    MOCK_METHOD(std::string, EncodeText, (int, const std::string&), (override));
    MOCK_METHOD(std::string, DecodeText, (int, const std::string&), (override));
};

class MockNetworkOps : public Framework::HostNet::INetworkOpsInterface {
public:
    MOCK_METHOD(Framework::HostNet::ConnectionTable, GetConnections,
                (const Framework::HostNet::ConnectionFilter&), (override));
    MOCK_METHOD(std::vector<Framework::HostNet::NetworkAdapterInfo>, GetNetworkAdapters, (),
                (override));
    MOCK_METHOD(std::vector<Framework::HostNet::WlanInterfaceInfo>, GetWlanInterfaces, (),
                (override));
};

// CopyProcessMap fills a caller's map, which a test can populate with records from Rec;
// IsInitialCollectionDone returns false unless configured.
class MockProcessMgr : public QelApp::Process::IProcessMgrInterface {
public:
    MOCK_METHOD(void, GetProcessExInstances, (QelApp::ProcessDumps::ProcessExInstanceMap&),
                (override));
    MOCK_METHOD(void, CopyProcessMap, (QelApp::Process::ProcessStaticInfoMap&), (override));
    MOCK_METHOD(bool, IsInitialCollectionDone, (), (override));
};

// A process object that the fakes identify by pid.
class FakeProcessInfo : public HP::IProcessPlatformInfo {
public:
    // handle defaults to true; passing false makes HasProcessHandle report no handle, which drives
    // code paths for processes without an open handle.
    explicit FakeProcessInfo(std::int64_t pid, bool handle = true) : pid(pid), handle(handle) {}
    bool HasProcessHandle() const override { return handle; }
    std::int64_t pid;
    bool handle;
};

// The static_cast has no check: the info must really be a FakeProcessInfo, such as one made by
// Rec::Make, or the read is undefined.
inline std::int64_t PidOf(const HP::IProcessPlatformInfo& info) {
    return static_cast<const FakeProcessInfo&>(info).pid;
}

// Builds a process record: Rec(7, "C:\\a.exe").Cmd("a -x").NoInfo().Make().
struct Rec {
    Rec(std::int64_t pid, std::string path) : pid(pid), path(std::move(path)) {}
    // The command line is held by shared pointer, so a record built without Cmd has a null command
    // line, which differs from an empty one.
    Rec& Cmd(const std::string& text) {
        commandLine = std::make_shared<std::string>(text);
        return *this;
    }
    // Without Owner, the owner pointer stays null in the record.
    Rec& Owner(const Framework::Platfrom::UserInfo& user) {
        owner = std::make_shared<const Framework::Platfrom::UserInfo>(user);
        return *this;
    }
    // Leaves processInfo unset, so the record has no platform object for per-process calls to use.
    Rec& NoInfo() {
        withInfo = false;
        return *this;
    }
    // Only the image's name is known, not its path.
    Rec& NameOnly() {
        pathFound = false;
        return *this;
    }
    // Overrides the generated instance id; an empty id falls back to the pid-based one in Make.
    Rec& Instance(const std::string& id) {
        instanceId = id;
        return *this;
    }
    // Copies the builder's fields into a RunningProcessEntry. An empty instanceId becomes "id-"
    // plus the pid, so Rec(7, ...) gets "id-7" and records with distinct pids get distinct ids.
    // Make is const, so one builder can produce several records.
    QelApp::Process::ProcessStaticInfoPtr Make() const {
        HP::RunningProcessEntry entry;
        entry.pid = pid;
        entry.path = path;
        entry.pathFound = pathFound;
        entry.commandLine = commandLine;
        if (withInfo) entry.processInfo = std::make_shared<FakeProcessInfo>(pid);
        return std::make_shared<QelApp::Process::ProcessStaticInfo>(
            std::move(entry), instanceId.empty() ? "id-" + std::to_string(pid) : instanceId, owner);
    }

    std::int64_t pid;
    std::string path;
    // True means the full path is known; NameOnly clears it when only the image name is known.
    bool pathFound = true;
    std::shared_ptr<std::string> commandLine;
    std::shared_ptr<const Framework::Platfrom::UserInfo> owner;
    // When true, Make attaches a FakeProcessInfo with the same pid.
    bool withInfo = true;
    std::string instanceId;
};

}  // namespace Qel::Fql::Testing
