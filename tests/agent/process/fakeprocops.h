/*
 * Test doubles for process operations. UnusedProcOps gives each operation it overrides a body that
 * throws std::logic_error. MockProcOps derives from it and turns three operations into gMock mocks
 * whose default actions read fields of a FakeProcessInfo. A test builds FakeProcessInfo objects
 * with a pid, a handle flag and a creation time, and passes them as IProcessPlatformInfo to the
 * code under test. It may set exited later. The mock defaults cast each info back to the fake type
 * to read those fields.
 */
#pragma once

// Process operations for tests: every operation throws unless a test mocks it,
// and an open-process object whose handle, creation time and exit a test sets.

#include <gmock/gmock.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/process/iprocopsinterface.h"

namespace Testing {

// Every field except exited is fixed at construction, so the answers the mock defaults give for
// one object never change, apart from whether it has exited.
class FakeProcessInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    FakeProcessInfo(std::int64_t pid, bool handle, std::int64_t created)
        : pid(pid), handle(handle), created(created) {}
    // Reports the constructor flag unchanged. The mock defaults treat false as a process that
    // could not be opened, and throw for it.
    bool HasProcessHandle() const override { return handle; }

    const std::int64_t pid;
    const bool handle;
    const std::int64_t created;  // creation time; equal times are "not earlier"
    // Atomic, so a test can set it on one thread while the code under test reads it on another
    // without a data race.
    std::atomic<bool> exited{false};
};

class UnusedProcOps : public Framework::HostProcess::IProcOpsInterface {
public:
    using Info = Framework::HostProcess::IProcessPlatformInfo;
    // [[noreturn]] lets the non-void overrides below end without a return statement.
    // std::logic_error is a different type from the std::runtime_error that the mock defaults
    // throw to simulate a platform failure.
    [[noreturn]] static void Unused() { throw std::logic_error("not used by this test"); }

    void RunCommand(const Framework::HostProcess::CustomCommandSpec&,
                    const Framework::HostProcess::ScriptIdentifiers&,
                    Framework::HostProcess::CommandExecutionResult&) override {
        Unused();
    }
    void GetRunningProcesses(Framework::HostProcess::RunningProcessMap&, bool) override {
        Unused();
    }
    bool IsValidProcessId(std::int64_t) override { Unused(); }
    std::uint64_t CurrentThreadId() override { Unused(); }
    std::int64_t CurrentProcessId() override { Unused(); }
    std::string GetCurrentProcessPath() override { Unused(); }
    std::string GetProcessPathByInfo(const Info&) override { Unused(); }
    std::string GetProcessPath(std::int64_t, bool&) override { Unused(); }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimesByInfo(const Info&) override {
        Unused();
    }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimes(std::int64_t) override { Unused(); }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemoryByInfo(const Info&) override {
        Unused();
    }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemory(std::int64_t) override {
        Unused();
    }
    Framework::HostProcess::ProcessIoCounters GetProcessIoByInfo(const Info&) override { Unused(); }
    Framework::HostProcess::ProcessIoCounters GetProcessIo(std::int64_t) override { Unused(); }
    Framework::Platfrom::UserInfo GetProcessOwnerByInfo(const Info&) override { Unused(); }
    Framework::Platfrom::UserInfo GetProcessOwner(std::int64_t) override { Unused(); }
    std::uint32_t GetThreadCountByInfo(const Info&) override { Unused(); }
    std::uint32_t GetThreadCount(std::int64_t) override { Unused(); }
    std::uint32_t GetHandleCountByInfo(const Info&) override { Unused(); }
    std::uint32_t GetHandleCount(std::int64_t) override { Unused(); }
    void GetProcessStatsByInfo(const Info&, bool, Framework::HostProcess::ProcessStats&) override {
        Unused();
    }
    void GetProcessStats(std::int64_t, bool, Framework::HostProcess::ProcessStats&) override {
        Unused();
    }
    bool HasProcessExitedByInfo(const Info&) override { Unused(); }
    bool HasProcessExited(std::int64_t) override { Unused(); }
    void KillProcessByInfo(const Info&, bool) override { Unused(); }
    void KillProcess(std::int64_t, bool) override { Unused(); }
    bool IsCreatedAfterParentByInfo(const Info&, const Info&) override { Unused(); }
};

// The three operations the process tree uses, mocked; by default they read the
// FakeProcessInfo (an object without a handle fails as the platform does).
class MockProcOps : public UnusedProcOps {
public:
    // Installs default actions only. A test's EXPECT_CALL with its own actions takes precedence,
    // and calls it does not cover fall back to these.
    MockProcOps() {
        using ::testing::_;
        using ::testing::Invoke;
        ON_CALL(*this, IsCreatedAfterParentByInfo(_, _))
            .WillByDefault(Invoke([](const Info& parent, const Info& child) {
                const auto& p = Fake(parent);
                const auto& c = Fake(child);
                // Either side without a handle throws, so a caller sees a failed comparison rather
                // than a false answer.
                if (!p.handle || !c.handle) throw std::runtime_error("no handle");
                // Uses >=, so equal times count as created after. For example, a parent at 100 and
                // a child at 100 give true, while a child at 90 gives false.
                return c.created >= p.created;
            }));
        ON_CALL(*this, HasProcessExitedByInfo(_)).WillByDefault(Invoke([](const Info& info) {
            // Reads the flag a test may have set on the fake.
            return Fake(info).exited.load();
        }));
        ON_CALL(*this, GetProcessOwnerByInfo(_)).WillByDefault(Invoke([](const Info& info) {
            if (!Fake(info).handle) throw std::runtime_error("no handle");
            // The user name is derived from the pid, so pid 2 yields "user2". The domain and SID
            // are the same for every process.
            return Framework::Platfrom::UserInfo{"user" + std::to_string(Fake(info).pid), "HOST",
                                                 "S-1-5-21-1-2-3-1000"};
        }));
    }
    // A dynamic_cast to a reference throws std::bad_cast for any other info type. The defaults
    // therefore work only with FakeProcessInfo objects.
    static const FakeProcessInfo& Fake(const Info& info) {
        return dynamic_cast<const FakeProcessInfo&>(info);
    }

    // With override, these mocks replace the throwing bodies from UnusedProcOps for the three
    // operations. Every other operation still throws.
    MOCK_METHOD(bool, IsCreatedAfterParentByInfo, (const Info&, const Info&), (override));
    MOCK_METHOD(bool, HasProcessExitedByInfo, (const Info&), (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetProcessOwnerByInfo, (const Info&), (override));
};

}  // namespace Testing
