/*
 * Supplies a base for process-operation doubles in which every operation of IProcOpsInterface
 * throws std::logic_error through Unused. A subclass overrides only the operations its test
 * drives. Any other call then fails at once instead of returning an invented value. Info is the
 * platform info type the *ByInfo overloads take, so subclasses can use the short name in their own
 * signatures.
 */
#pragma once

// Process operations that throw from every operation; tests and benchmarks
// override the few they use.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/process/iprocopsinterface.h"

namespace Testing {

class UnusedProcOps : public Framework::HostProcess::IProcOpsInterface {
public:
    using Info = Framework::HostProcess::IProcessPlatformInfo;
    // Being noreturn lets the overrides that return a value call it without a return statement of
    // their own.
    [[noreturn]] static void Unused() { throw std::logic_error("not used by this test"); }

    void RunCommand(const Framework::HostProcess::CustomCommandSpec&,
                    const Framework::HostProcess::ScriptIdentifiers&,
                    Framework::HostProcess::CommandExecutionResult&) override {
        Unused();
    }
    // Test doubles that hand a process list to the code under test override this one; the bool
    // argument is ignored here.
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
    // The exit check, owner lookup and creation order by info are the operations a pidfd-backed
    // double overrides; the pid-based forms stay unused.
    bool HasProcessExitedByInfo(const Info&) override { Unused(); }
    bool HasProcessExited(std::int64_t) override { Unused(); }
    void KillProcessByInfo(const Info&, bool) override { Unused(); }
    void KillProcess(std::int64_t, bool) override { Unused(); }
    bool IsCreatedAfterParentByInfo(const Info&, const Info&) override { Unused(); }
    bool IsRunningImageByInfo(const Info&, const std::string&) override { Unused(); }
};

}  // namespace Testing
