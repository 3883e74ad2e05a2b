/*
 * Tests the dump workers, which read host state through injected ops interfaces and pass JSON
 * records to a publisher callback, and the compare functions that decide which field changes
 * count. Fake ops return lists the test fills in, and the network fake also records each filter it
 * is asked for. RecordingPublisher reparses every record of a post and throws while failing is
 * set. This lets the tests check that a refused post leaves a dumper's published state as it was.
 * Each test builds a dumper over the fakes and the fixture members, calls one Collect or Publish
 * method, and then inspects the recorded batches.
 */
#include "agent/dumps/dumpworkers/dumpworkers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/dumps/dumpworkers/dumpcompare.h"
#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/agent/dumps/testutil/hostreadings.h"
#include "tests/agent/mocks/mockhostops.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using ::testing::Return;
using ::testing::Throw;

// Every service call does nothing, GetServiceDetails reports failure, and EnumerateServices
// returns whatever the test pushed into services.
class FakeServiceOps : public Framework::HostService::IServiceOpsInterface {
public:
    void CreateWinService(const std::string&, const std::string&, const std::string&,
                          const std::string&, std::uint32_t, std::uint32_t) override {}
    void StartWinService(const std::string&) override {}
    void StopWinService(const std::string&) override {}
    void DeleteWinService(const std::string&) override {}
    void SetServiceStartType(const std::string&, std::uint32_t) override {}
    void WaitServiceState(const std::string&, std::uint32_t, std::uint32_t) override {}
    bool GetServiceDetails(const std::string&, Framework::HostService::ServiceInfo&) override {
        return false;
    }
    std::vector<Framework::HostService::ServiceInfo> EnumerateServices() override {
        return services;
    }
    std::vector<Framework::HostService::ServiceInfo> services;
};

// Both session lists are empty, yet SessionsDumper still sends one record of each session type.
class FakeLogonOps : public Framework::HostLogon::ILogonOpsInterface {
public:
    std::list<Framework::HostLogon::LogonSessionInfo> GetLogonSessions() override { return {}; }
    std::list<Framework::HostLogon::TerminalSessionInfo> GetTerminalSessions() override {
        return {};
    }
};

// GetConnections appends each filter it receives before returning table, so a test can check both
// the filter the dumper built and whether it asked for connections at all.
class FakeNetworkOps : public Framework::HostNet::INetworkOpsInterface {
public:
    Framework::HostNet::ConnectionTable GetConnections(
        const Framework::HostNet::ConnectionFilter& filter) override {
        filters.push_back(filter);
        return table;
    }
    std::vector<Framework::HostNet::NetworkAdapterInfo> GetNetworkAdapters() override {
        return adapters;
    }
    std::vector<Framework::HostNet::WlanInterfaceInfo> GetWlanInterfaces() override { return {}; }
    Framework::HostNet::ConnectionTable table;
    std::vector<Framework::HostNet::NetworkAdapterInfo> adapters;
    std::vector<Framework::HostNet::ConnectionFilter> filters;
};

// CollectProcessDump waits on IsInitialCollectionDone, so flipping done is what lets it go on.
class FakeProcessMgr : public QelApp::Process::IProcessMgrInterface {
public:
    void GetProcessExInstances(QelApp::ProcessDumps::ProcessExInstanceMap&) override {}
    void CopyProcessMap(QelApp::Process::ProcessStaticInfoMap&) override {}
    bool IsInitialCollectionDone() override { return done; }
    bool done = false;
};

// Records what each publication carried; fails while failing is set.
struct RecordingPublisher {
    // The lambda captures this, so the RecordingPublisher must outlive every dumper call that uses
    // it. Records are reparsed before the failing check, and only accepted posts are appended to
    // calls. A refused post therefore leaves no trace in calls but still reaches the throw.
    DumpPublisher Publisher() {
        return [this](const Poco::JSON::Array& records) -> Qel::WebServices::PublishResultPtr {
            std::vector<Poco::JSON::Object::Ptr> batch;
            for (std::size_t i = 0; i < records.size(); ++i) {
                batch.push_back(DumpTest::Reparse(*records.getObject(i)));
            }
            if (failing) throw std::runtime_error("post refused");
            calls.push_back(batch);
            return nullptr;
        };
    }
    bool failing = false;
    std::vector<std::vector<Poco::JSON::Object::Ptr>> calls;
};

// Each test gets a fresh temp dir, Windows file ops, default crypto, an empty file meta cache and
// a recording sink.
struct DumpWorkers : ::testing::Test {
    TestUtil::TempDir state{true};
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    QelApp::FileCache::FileMetaCache cache;
    RecordingPublisher sink;
};

// The 40 services share one binary, and the file list must still hold a single entry. The Windows
// path is read through the file ops, and the expected fingerprint is the md5 of /usr/bin/true.
TEST_F(DumpWorkers, ServicesSharingABinaryGetOneFileEntryAndAFailedPostKeepsTheSummaryNew) {
    FakeServiceOps services;
    for (int i = 0; i < 40; ++i) {
        Framework::HostService::ServiceInfo service;
        service.name = "svc" + std::to_string(i);
        service.binaryPath = "C:\\usr\\bin\\true";
        services.services.push_back(service);
    }
    ServicesDumper dumper(services, *fileOps, crypto);

    // The first call throws from the publisher. The same dumper then posts twice more, and only
    // those two posts are recorded.
    sink.failing = true;
    EXPECT_THROW(dumper.CollectServicesDump(cache, {}, sink.Publisher()), std::runtime_error);
    sink.failing = false;
    dumper.CollectServicesDump(cache, {}, sink.Publisher());
    dumper.CollectServicesDump(cache, {}, sink.Publisher());
    ASSERT_EQ(sink.calls.size(), 2u);

    const auto first = sink.calls[0].at(0)->getObject("info");
    const auto files = first->getObject("filesInfo")->getArray("values");
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->getObject(0)->getObject("fingerprint")->getValue<std::string>("value"),
              DumpTest::Md5sumOf("/usr/bin/true"));
    // The refused post did not count as reported: the next record is still the first.
    EXPECT_EQ(first->getObject("serviceParams")->getObject("names")->getValue<int>("count"), -1);
    // The third call changes nothing, so every serviceParams group reports a count of 0.
    const auto second = sink.calls[1].at(0)->getObject("info")->getObject("serviceParams");
    EXPECT_EQ(DumpTest::ToText(*second),
              R"({"binaryPaths":{"count":0},"displayNames":{"count":0},"fileNames":{"count":0},)"
              R"("fingerprints":{"count":0},"names":{"count":0},"users":{"count":0}})");
}

// GetTimeZoneInfo throws, but the dumper still publishes, with an empty timeZone. Published()
// stays empty after the refused post and is set only by the accepted one.
TEST_F(DumpWorkers, HostInfoWithoutTimeZoneIsSentAndKeptOnlyAfterThePost) {
    Testing::MockHostOps host;
    EXPECT_CALL(host, GetHostName()).WillRepeatedly(Return("h1"));
    EXPECT_CALL(host, GetComputerNameString()).WillRepeatedly(Return("H1"));
    EXPECT_CALL(host, GetOsInfo()).WillRepeatedly(Return(Framework::Host::OsInfo{}));
    EXPECT_CALL(host, GetHardwareInfo()).WillRepeatedly(Return(Framework::Host::HardwareInfo{}));
    EXPECT_CALL(host, GetTimeZoneInfo()).WillRepeatedly(Throw(std::runtime_error("no zone")));
    HostInfoDumper dumper(host);

    sink.failing = true;
    EXPECT_THROW(dumper.CollectHostInfoDump(sink.Publisher()), std::runtime_error);
    EXPECT_FALSE(dumper.Published().has_value());
    sink.failing = false;
    dumper.CollectHostInfoDump(sink.Publisher());
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].at(0)->getValue<std::string>("type"), "HOST_INFO");
    ASSERT_TRUE(dumper.Published().has_value());
    EXPECT_EQ(dumper.Published()->hostName, "h1");
    EXPECT_TRUE(dumper.Published()->timeZone.empty());
}

// Each dumper sends its two record types together in a single publisher call, and their order
// within the batch is checked.
TEST_F(DumpWorkers, TwoKindFamiliesSendBothRecordsInOnePost) {
    FakeLogonOps logon;
    SessionsDumper sessions(logon);
    sessions.CollectSessionsDump(sink.Publisher());
    FakeNetworkOps network;
    Testing::MockProcOps proc;
    NetworkDumper networkDumper(network, proc, *fileOps, crypto);
    networkDumper.CollectNetworkResourceDump(sink.Publisher());

    ASSERT_EQ(sink.calls.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"LOGON_SESSIONS", "TERMINAL_SESSIONS"}, {"NETWORK_RESOURCE_INFO", "WLAN_AP_INFO"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(sink.calls[i].size(), 2u);
        EXPECT_EQ(sink.calls[i][0]->getValue<std::string>("type"), expected[i].first);
        EXPECT_EQ(sink.calls[i][1]->getValue<std::string>("type"), expected[i].second);
    }
    // The adapters are recorded as published even though the fake has none.
    EXPECT_TRUE(networkDumper.PublishedAdapters().has_value());
}

// Reading pid 41's path throws while pid 42's succeeds. The record still lists pid 41's
// connections, and only 42's file enters filesInfo, giving a count of 1.
TEST_F(DumpWorkers, ConnectionOwnerWithoutPathKeepsItsConnections) {
    FakeNetworkOps network;
    network.table.processIds = {41, 42};
    network.table.byProcess[41].listening.emplace_back("127.0.0.1:8080");
    network.table.byProcess[42].listening.emplace_back("127.0.0.1:8081");
    Testing::MockProcOps proc;
    EXPECT_CALL(proc, GetProcessPath(41, ::testing::_)).WillOnce(Throw(std::runtime_error("gone")));
    EXPECT_CALL(proc, GetProcessPath(42, ::testing::_)).WillOnce(Return("C:\\usr\\bin\\true"));
    NetworkDumper dumper(network, proc, *fileOps, crypto);
    NetworkConnectionsDumpFilter filter;
    dumper.CollectNetworkConnectionsDump(cache, filter, sink.Publisher());

    // A default NetworkConnectionsDumpFilter turns into one connection request with families {0}
    // and no protocols.
    ASSERT_EQ(network.filters.size(), 1u);
    EXPECT_EQ(network.filters[0].families, (std::set<std::int32_t>{0}));
    EXPECT_TRUE(network.filters[0].protocols.empty());
    ASSERT_EQ(sink.calls.size(), 1u);
    const auto text = DumpTest::ToText(*sink.calls[0].at(0));
    EXPECT_NE(text.find(R"("pid":41)"), std::string::npos) << text;
    const auto files = sink.calls[0][0]->getObject("info")->getObject("filesInfo");
    EXPECT_EQ(files->getValue<int>("count"), 1);
}

// With running false and the initial collection not done, the dump gives up with
// AppExitRequestException. It publishes nothing and never asks for connections.
TEST_F(DumpWorkers, ProcessDumpWaitingForTheInitialCollectionEndsWhenTheAgentStops) {
    std::atomic<bool> running{false};
    Testing::MockProcOps proc;
    FakeProcessMgr mgr;
    FakeNetworkOps network;
    ProcessDumper dumper(running, proc, mgr, *fileOps, crypto, network);
    EXPECT_THROW(dumper.CollectProcessDump(cache, {}, sink.Publisher()),
                 App::Utils::AppExitRequestException);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_TRUE(network.filters.empty());

    // Running is still false here, so the flag matters only while the dumper waits on the initial
    // collection.
    mgr.done = true;
    dumper.CollectProcessDump(cache, {}, sink.Publisher());
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].at(0)->getValue<std::string>("type"), "PROCESS");
}

// The owner a process runs as now is the one its record carries; one that cannot be read
// keeps what was seen.
TEST_F(DumpWorkers, ProcessRecordsCarryTheOwnerReadAgain) {
    // Reports a process handle for each instance. Each mock expectation is matched by reference to
    // its own instance's info object.
    struct OpenInfo : Framework::HostProcess::IProcessPlatformInfo {
        bool HasProcessHandle() const override { return true; }
    };
    QelApp::ProcessDumps::ProcessExInstanceMap instances;
    for (const std::int64_t pid : {51, 52}) {
        auto instance = std::make_shared<QelApp::ProcessDumps::ProcessExInstance>();
        instance->pid = pid;
        instance->path = "C:\\bin\\daemon";
        instance->owner = std::make_shared<const Framework::Platfrom::UserInfo>(
            Framework::Platfrom::UserInfo{"root", "HOST", "S-1-5-18"});
        instance->processInfo = std::make_shared<OpenInfo>();
        instances[pid] = instance;
    }
    ::testing::NiceMock<Testing::MockProcOps> proc;
    EXPECT_CALL(proc, GetProcessOwnerByInfo(::testing::Ref(*instances[51]->processInfo)))
        .WillOnce(Return(Framework::Platfrom::UserInfo{"nobody", "HOST", "S-1-5-21-1"}));
    EXPECT_CALL(proc, GetProcessOwnerByInfo(::testing::Ref(*instances[52]->processInfo)))
        .WillOnce(Throw(std::runtime_error("ended")));
    FakeProcessMgr mgr;
    FakeNetworkOps network;
    std::atomic<bool> running{true};
    ProcessDumper dumper(running, proc, mgr, *fileOps, crypto, network);
    dumper.PublishProcessDump(instances, cache, {}, sink.Publisher());

    ASSERT_EQ(sink.calls.size(), 1u);
    const auto processes = sink.calls[0].at(0)->getObject("info")->getObject("processes");
    std::map<std::int64_t, std::string> owners;
    const auto values = processes->getArray("values");
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto process = values->getObject(i);
        owners[process->getValue<std::int64_t>("pid")] =
            process->getObject("processOwner")->getValue<std::string>("user");
    }
    // The owner is rendered as domain backslash user. Pid 51 gets the newly read owner, and pid
    // 52, whose read throws, keeps the owner stored on its instance.
    EXPECT_EQ(owners,
              (std::map<std::int64_t, std::string>{{51, "HOST\\nobody"}, {52, "HOST\\root"}}));
}

}  // namespace

namespace {

// Each case changes one field of a copy and states what the Equals function must return. True
// means the field is ignored, and false means the change is detected. For example, a new timeZone
// still compares equal, while a new os.build does not.
TEST(DumpCompare, OnlyTheComparedFieldsCountAsAChange) {
    HostInfoRecord host;
    host.hostName = "h1";
    const std::vector<std::pair<std::function<void(HostInfoRecord&)>, bool>> hostCases = {
        {[](HostInfoRecord& r) { r.timeZone = "UTC"; }, true},
        {[](HostInfoRecord& r) { r.hardware.cpuBrand = "x"; }, true},
        {[](HostInfoRecord& r) { r.os.build = "2"; }, false},
        {[](HostInfoRecord& r) { r.hardware.serial = "s"; }, false},
        {[](HostInfoRecord& r) { r.computerName = "H2"; }, false},
    };
    for (std::size_t i = 0; i < hostCases.size(); ++i) {
        auto changed = host;
        hostCases[i].first(changed);
        EXPECT_EQ(HostInfoEquals(host, changed), hostCases[i].second) << "host case " << i;
    }

    Framework::HostPackage::PackageInfo package;
    package.name = "app";
    const std::vector<std::pair<std::function<void(Framework::HostPackage::PackageInfo&)>, bool>>
        packageCases = {
            {[](auto& p) { p.uninstallString = "x"; }, true},
            {[](auto& p) { p.versionMajor = 3; }, true},
            {[](auto& p) { p.user.sid = "S-1"; }, false},
            {[](auto& p) { p.noRepair = true; }, false},
            {[](auto& p) { p.installTime = 5; }, false},
        };
    for (std::size_t i = 0; i < packageCases.size(); ++i) {
        auto changed = package;
        packageCases[i].first(changed);
        EXPECT_EQ(PackageEquals(package, changed), packageCases[i].second) << "package case " << i;
    }

    Framework::HostNet::NetworkAdapterInfo adapter;
    adapter.name = "eth0";
    // One unicast address is added so that an adapter case can change its prefixLength.
    adapter.unicastAddresses.push_back({Poco::Net::IPAddress("10.0.0.2"), 24});
    const std::vector<std::pair<std::function<void(Framework::HostNet::NetworkAdapterInfo&)>, bool>>
        adapterCases = {
            {[](auto& a) { a.mtu = 1500; }, true},
            {[](auto& a) { a.ipv4DhcpEnabled = true; }, true},
            {[](auto& a) { a.unicastAddresses[0].prefixLength = 16; }, false},
            {[](auto& a) { a.dnsSuffixes.insert("lan"); }, false},
            {[](auto& a) { a.gatewayServers.emplace_back("10.0.0.1"); }, false},
        };
    for (std::size_t i = 0; i < adapterCases.size(); ++i) {
        auto changed = adapter;
        adapterCases[i].first(changed);
        EXPECT_EQ(AdapterEquals(adapter, changed), adapterCases[i].second) << "adapter case " << i;
    }
}

}  // namespace
