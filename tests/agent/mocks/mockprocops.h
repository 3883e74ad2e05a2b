/*
 * A gMock double of the process operations, which lets a test script the process list, per-process
 * statistics, kills and command runs. Most calls answer with gMock's default for their type, but
 * the constructor routes two of them to the interface's own bodies, so opening a running image and
 * killing a batch behave as the interface defines them unless a test sets other actions. Many
 * methods come in pairs, one taking a platform info record and one a numeric process id, and each
 * of the pair is mocked on its own.
 */
#pragma once

#include <gmock/gmock.h>

#include "framework/process/iprocopsinterface.h"

namespace Testing {

class MockProcOps : public Framework::HostProcess::IProcOpsInterface {
public:
    using Info = Framework::HostProcess::IProcessPlatformInfo;
    using ImageFileId = Framework::HostProcess::ImageFileId;
    // The running image opens as the file at its path while it is that file, unless a test
    // says otherwise.
    MockProcOps() {
        // Defaults set here apply to every instance; a later ON_CALL in a test, or an EXPECT_CALL
        // with an action, takes precedence over them.
        ON_CALL(*this, OpenRunningImageByInfo(::testing::_, ::testing::_, ::testing::_))
            .WillByDefault([this](const Info& info, const std::string& path,
                                  const std::optional<ImageFileId>& recorded) {
                // The qualified name runs the base class body directly; an unqualified call would
                // dispatch back into this mock and recurse without end.
                return IProcOpsInterface::OpenRunningImageByInfo(info, path, recorded);
            });
        // A kill over several processes kills each through KillProcessByInfo, unless a test
        // says otherwise.
        ON_CALL(*this, KillProcessesByInfo(::testing::_, ::testing::_))
            .WillByDefault([this](const std::vector<const Info*>& infos, bool tree) {
                // Same qualified call as above; the lambda captures this, so the mock must outlive
                // any call made through it.
                return IProcOpsInterface::KillProcessesByInfo(infos, tree);
            });
    }
    MOCK_METHOD(void, RunCommand,
                (const Framework::HostProcess::CustomCommandSpec&,
                 const Framework::HostProcess::ScriptIdentifiers&,
                 Framework::HostProcess::CommandExecutionResult&),
                (override));
    // Fills the caller's map; with no action set the map is left as it was, so a test that wants
    // processes listed adds an action that writes them.
    MOCK_METHOD(void, GetRunningProcesses, (Framework::HostProcess::RunningProcessMap&, bool),
                (override));
    MOCK_METHOD(bool, IsValidProcessId, (std::int64_t), (override));
    MOCK_METHOD(std::uint64_t, CurrentThreadId, (), (override));
    MOCK_METHOD(std::int64_t, CurrentProcessId, (), (override));
    MOCK_METHOD(std::string, GetCurrentProcessPath, (), (override));
    MOCK_METHOD(std::string, GetProcessPathByInfo, (const Info&), (override));
    // The bool comes back by reference; with no action set it keeps the caller's value.
    MOCK_METHOD(std::string, GetProcessPath, (std::int64_t, bool&), (override));
    MOCK_METHOD(Framework::HostProcess::ProcessTimes, GetProcessCpuTimesByInfo, (const Info&),
                (override));
    MOCK_METHOD(Framework::HostProcess::ProcessTimes, GetProcessCpuTimes, (std::int64_t),
                (override));
    MOCK_METHOD(Framework::HostProcess::ProcessMemoryCounters, GetProcessMemoryByInfo,
                (const Info&), (override));
    MOCK_METHOD(Framework::HostProcess::ProcessMemoryCounters, GetProcessMemory, (std::int64_t),
                (override));
    MOCK_METHOD(Framework::HostProcess::ProcessIoCounters, GetProcessIoByInfo, (const Info&),
                (override));
    MOCK_METHOD(Framework::HostProcess::ProcessIoCounters, GetProcessIo, (std::int64_t),
                (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetProcessOwnerByInfo, (const Info&), (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetProcessOwner, (std::int64_t), (override));
    MOCK_METHOD(std::uint32_t, GetThreadCountByInfo, (const Info&), (override));
    MOCK_METHOD(std::uint32_t, GetThreadCount, (std::int64_t), (override));
    MOCK_METHOD(std::uint32_t, GetHandleCountByInfo, (const Info&), (override));
    MOCK_METHOD(std::uint32_t, GetHandleCount, (std::int64_t), (override));
    MOCK_METHOD(void, GetProcessStatsByInfo,
                (const Info&, bool, Framework::HostProcess::ProcessStats&), (override));
    MOCK_METHOD(void, GetProcessStats, (std::int64_t, bool, Framework::HostProcess::ProcessStats&),
                (override));
    MOCK_METHOD(bool, HasProcessExitedByInfo, (const Info&), (override));
    MOCK_METHOD(bool, HasProcessExited, (std::int64_t), (override));
    MOCK_METHOD(void, KillProcessByInfo, (const Info&, bool), (override));
    MOCK_METHOD(void, KillProcess, (std::int64_t, bool), (override));
    MOCK_METHOD(std::vector<Framework::HostProcess::KillOutcome>, KillProcessesByInfo,
                (const std::vector<const Info*>&, bool), (override));
    MOCK_METHOD(bool, IsCreatedAfterParentByInfo, (const Info&, const Info&), (override));
    MOCK_METHOD(bool, IsRunningImageByInfo, (const Info&, const std::string&), (override));
    MOCK_METHOD(std::optional<Framework::HostProcess::RunningImageFile>, OpenRunningImageByInfo,
                (const Info&, const std::string&, const std::optional<ImageFileId>&), (override));
};

}  // namespace Testing
