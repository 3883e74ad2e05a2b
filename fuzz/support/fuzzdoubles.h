/*
 * Gathers implementations of the agent's logger, process, file and network interfaces for fuzz
 * targets. QuietLogger turns every message into a running character count. StubProcOps throws from
 * each of its process calls. StubFileOps throws from most file calls but answers existence, times,
 * size, stamps, version details, owner and separator normalisation with fixed values.
 * FuzzNetworkOps returns one fixed connection table and empty adapter lists. Targets derive from
 * these classes and override only the calls they need to succeed.
 */
#pragma once

// Collaborators of the agent's features for fuzz targets that never reach the
// host: host calls fail with an exception unless a target overrides them.

#include <Poco/Net/SocketAddress.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/file/ifileopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "fuzz/support/fuzzcrypto.h"

namespace FuzzSupport {

// Every level method, Log included, passes only the message text to Sink and ignores the other
// arguments. SetLevel and Shutdown do nothing.
class QuietLogger : public App::Utils::IAppLoggerInterface {
public:
    QuietLogger() : IAppLoggerInterface("fuzz") {}
    void SetLevel(int) override {}
    // GetLevel answers 7 whatever SetLevel was given, and IsDebug answers true, so code that asks
    // whether debug logging is on is told yes.
    int GetLevel() override { return 7; }
    bool IsDebug() override { return true; }
    void Log(int, const std::string&, const std::string& m) override { Sink(m); }
    void Fatal(const std::string&, const std::string& m) override { Sink(m); }
    void Critical(const std::string&, const std::string& m) override { Sink(m); }
    void Error(const std::string&, const std::string& m) override { Sink(m); }
    void Warning(const std::string&, const std::string& m) override { Sink(m); }
    void Notice(const std::string&, const std::string& m) override { Sink(m); }
    void Info(const std::string&, const std::string& m) override { Sink(m); }
    void Debug(const std::string&, const std::string& m) override { Sink(m); }
    void Trace(const std::string&, const std::string& m) override { Sink(m); }
    void Success(const std::string&, const std::string& m) override { Sink(m); }
    void Force(const std::string&, const std::string& m) override { Sink(m); }
    void Shutdown() override {}

    // Total size of all messages received since construction; nothing in this class resets it.
    std::size_t written = 0;

private:
    void Sink(const std::string& m) { written += m.size(); }
};

// Collaborators of the field match that never reach the host: every call fails,
// which the matching absorbs as "no match" or passes on as an exception.
class StubProcOps : public Framework::HostProcess::IProcOpsInterface {
public:
    using Info = Framework::HostProcess::IProcessPlatformInfo;
    // Marked noreturn so that overrides with a return type can end in Fail() without a return
    // statement.
    [[noreturn]] static void Fail() { throw std::runtime_error("stub"); }
    void RunCommand(const Framework::HostProcess::CustomCommandSpec&,
                    const Framework::HostProcess::ScriptIdentifiers&,
                    Framework::HostProcess::CommandExecutionResult&) override {
        Fail();
    }
    void GetRunningProcesses(Framework::HostProcess::RunningProcessMap&, bool) override { Fail(); }
    bool IsValidProcessId(std::int64_t) override { Fail(); }
    std::uint64_t CurrentThreadId() override { Fail(); }
    std::int64_t CurrentProcessId() override { Fail(); }
    std::string GetCurrentProcessPath() override { Fail(); }
    std::string GetProcessPathByInfo(const Info&) override { Fail(); }
    std::string GetProcessPath(std::int64_t, bool&) override { Fail(); }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimesByInfo(const Info&) override { Fail(); }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimes(std::int64_t) override { Fail(); }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemoryByInfo(const Info&) override {
        Fail();
    }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemory(std::int64_t) override {
        Fail();
    }
    Framework::HostProcess::ProcessIoCounters GetProcessIoByInfo(const Info&) override { Fail(); }
    Framework::HostProcess::ProcessIoCounters GetProcessIo(std::int64_t) override { Fail(); }
    Framework::Platfrom::UserInfo GetProcessOwnerByInfo(const Info&) override { Fail(); }
    Framework::Platfrom::UserInfo GetProcessOwner(std::int64_t) override { Fail(); }
    std::uint32_t GetThreadCountByInfo(const Info&) override { Fail(); }
    std::uint32_t GetThreadCount(std::int64_t) override { Fail(); }
    std::uint32_t GetHandleCountByInfo(const Info&) override { Fail(); }
    std::uint32_t GetHandleCount(std::int64_t) override { Fail(); }
    void GetProcessStatsByInfo(const Info&, bool, Framework::HostProcess::ProcessStats&) override {
        Fail();
    }
    void GetProcessStats(std::int64_t, bool, Framework::HostProcess::ProcessStats&) override {
        Fail();
    }
    bool HasProcessExitedByInfo(const Info&) override { Fail(); }
    bool HasProcessExited(std::int64_t) override { Fail(); }
    void KillProcessByInfo(const Info&, bool) override { Fail(); }
    void KillProcess(std::int64_t, bool) override { Fail(); }
    bool IsCreatedAfterParentByInfo(const Info&, const Info&) override { Fail(); }
    bool IsRunningImageByInfo(const Info&, const std::string&) override { Fail(); }
};

// Unlike the process stub, several calls here answer instead of throwing, so code that only
// inspects a file's metadata can get past them.
class StubFileOps : public Framework::HostFile::IFileOpsInterface {
public:
    [[noreturn]] static void Fail() { throw std::runtime_error("stub"); }
    std::string ReadTextFile(const std::string&) override { Fail(); }
    std::string ReadFileHead(const std::string&, std::uint64_t) override { Fail(); }
    void WriteTextFile(const std::string&, const std::string&) override { Fail(); }
    // Files never exist, which callers see as absence rather than as an error.
    bool CheckFileExists(const std::string&) override { return false; }
    bool CheckDirectoryExists(const std::string&) override { Fail(); }
    bool CreateDir(const std::string&) override { Fail(); }
    bool RemovePath(const std::string&) override { Fail(); }
    std::uint64_t RemoveAllPaths(const std::string&) override { Fail(); }
    bool CreateDirectories(const std::string&) override { Fail(); }
    void RenamePath(const std::string&, const std::string&) override { Fail(); }
    // Any path gets the same fixed times and a size of 443 bytes.
    Framework::HostFile::FileTimes GetFileTimes(const std::string&) override { return {1, 2, -1}; }
    std::int64_t GetFileSizeBytes(const std::string&) override { return 443; }
    // No stamp is ever available, and the stamp argument is left as given.
    bool ReadFileStamp(const std::string&, Framework::HostFile::FileStamp&) override {
        return false;
    }
    std::uint64_t GetFileAttributeFlags(const std::string&) override { Fail(); }
    bool GetFileVersionDetails(const std::string&,
                               Framework::HostFile::FileVersionDetails& details) override {
        // Only CompanyName is filled, with "80", and success is reported. Other fields keep
        // whatever the caller set.
        details.CompanyName = std::make_unique<std::string>("80");
        return true;
    }
    Framework::HostFile::SignatureStatus VerifyFileSignature(const std::string&) override {
        Fail();
    }
    Framework::HostFile::FileSignerInfo GetFileSignerInfo(const std::string&) override { Fail(); }
    Framework::Platfrom::UserInfo GetFileOwner(const std::string&) override {
        // Any path is owned by the same fixed user.
        return {"1", "", "S-1"};
    }
    void NormalizeSeparators(std::string&) override {}
    std::string GetTempFolder() override { Fail(); }
    std::string GetTempFilePath(const std::string&) override { Fail(); }
};

// Network answers that never touch the host: connections come from a fixed table, and the adapter
// and WLAN lists are empty.
class FuzzNetworkOps : public Framework::HostNet::INetworkOpsInterface {
public:
    // The filter is ignored, and every call builds the same table afresh.
    Framework::HostNet::ConnectionTable GetConnections(
        const Framework::HostNet::ConnectionFilter&) override {
        Framework::HostNet::NetConnCounters counters;
        // listeningV4 and tcpV4 are set by hand, not computed from the address maps below.
        counters.listeningV4 = 1;
        counters.tcpV4 = 2;
        counters.listening = {Poco::Net::SocketAddress("10.0.0.1", 80)};
        counters.incoming[Poco::Net::SocketAddress("10.0.0.1", 80)] = {
            Poco::Net::SocketAddress("10.0.0.2", 40000)};
        counters.outgoing[Poco::Net::SocketAddress("10.0.0.1", 40001)] = {
            Poco::Net::SocketAddress("10.0.0.3", 443)};
        Framework::HostNet::ConnectionTable table;
        // byProcess and processIds both name process 80, so a lookup by the one listed id finds
        // its counters.
        table.byProcess[80] = counters;
        table.processIds.insert(80);
        return table;
    }
    std::vector<Framework::HostNet::NetworkAdapterInfo> GetNetworkAdapters() override { return {}; }
    std::vector<Framework::HostNet::WlanInterfaceInfo> GetWlanInterfaces() override { return {}; }
};

}  // namespace FuzzSupport
