/*
 * Tests how service lists become a SERVICES dump record. It covers the code-to-name tables, the
 * JSON layout with its optional members, and full dump cycles against the service manager over a
 * seeded services.json. In the ServicesOnHost fixture, each Dump enumerates the services and
 * collects names, display names and accounts into fresh parameter sets. It then gathers file
 * information for every binary path, builds the record, and marks the fresh sets published only if
 * the publish step did not throw. The fixture's ReportedDumpParams lives across calls, so the
 * order of failed and successful dumps decides which summaries a record carries.
 */
#include "agent/dumps/servicerecords/servicerecords.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/serviceops/winserviceops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/agent/dumps/testutil/hostreadings.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::Md5sumOf;
using DumpTest::ToText;
using Framework::HostService::ServiceInfo;

// Each table is checked at a known code and at the first code past its end. States run 0 to 6, so
// 7 is "Unknown"; start types stop at 4, categories at 1, and service types are checked at 1, 11
// and 13 with 14 past the end.
TEST(ServiceNames, EveryCodeAndUnknownBeyond) {
    EXPECT_EQ(ServiceStateToString(0), "Start Pending");
    EXPECT_EQ(ServiceStateToString(6), "Continue Pending");
    EXPECT_EQ(ServiceStateToString(7), "Unknown");
    EXPECT_EQ(ServiceStartTypeToString(4), "System");
    EXPECT_EQ(ServiceStartTypeToString(5), "Unknown");
    EXPECT_EQ(ServiceCategoryToString(1), "Driver");
    EXPECT_EQ(ServiceCategoryToString(2), "Unknown");
    EXPECT_EQ(ServiceTypeToString(1), "Own Process (Interactive)");
    EXPECT_EQ(ServiceTypeToString(11), "Kernel Driver");
    EXPECT_EQ(ServiceTypeToString(13), "Recognizer Driver");
    EXPECT_EQ(ServiceTypeToString(14), "Unknown");
}

// Each service writes only the members it holds. The stopped one has no pid, path, account or
// display name. The driver's path is missing from the files map, so it gets no "file" member.
// State 7 falls outside the table and prints "Unknown".
TEST(ServicesToJson, OptionalMembersOnlyWhenHeldAndTheCommandLineInBase64) {
    ServiceInfo stopped;
    stopped.name = "Idle";
    stopped.state = 3;
    stopped.category = 0;
    stopped.serviceType = 0;
    stopped.startType = 1;
    ServiceInfo running;
    running.name = "Web";
    running.displayName = "Web \"server\"";
    running.state = 1;
    running.processId = 812;
    running.category = 0;
    running.serviceType = 2;
    running.startType = 0;
    running.commandLine = "C:\\svc\\web.exe -k";
    running.binaryPath = "C:\\svc\\web.exe";
    running.account = "LocalSystem";
    running.description = "Serves";
    ServiceInfo driver;
    driver.name = "Drv";
    driver.state = 7;
    driver.category = 1;
    driver.serviceType = 11;
    driver.startType = 3;
    driver.binaryPath = "C:\\drivers\\absent.sys";

    QelApp::FileReqs::FileInfoRecordMap files;
    auto web = std::make_unique<QelApp::FileReqs::FileInfoRecord>();
    web->path = running.binaryPath;
    web->file = "web.exe";
    files.emplace(running.binaryPath, std::move(web));

    Framework::Crypto::CryptoOpsDefault crypto;
    Poco::JSON::Object record;
    // The second argument is an empty set of fresh parameters, and the sixth, true, marks this as
    // the first record, as Dump passes reported.IsFirstRecord() in that place.
    ServicesToJson({stopped, running, driver}, {}, false, files, crypto, true, record);
    const auto info = record.getObject("info");
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(info->getObject("services"), out);
    EXPECT_EQ(out.str(),
              R"({"count":3,"values":[{"category":"Service","name":"Idle","startType":"Manual",)"
              R"("state":"Stopped","subCategory":"Own Process"},{"binaryPath":"C:\\svc\\web.exe",)"
              R"("category":"Service","commandline":"Qzpcc3ZjXHdlYi5leGUgLWs=",)"
              R"("description":"Serves","displayName":"Web \"server\"","file":"web.exe",)"
              R"("name":"Web","pid":812,"startType":"Automatic","state":"Running",)"
              R"("subCategory":"Shared Process","user":"LocalSystem"},)"
              R"({"binaryPath":"C:\\drivers\\absent.sys","category":"Driver","name":"Drv",)"
              R"("startType":"Boot","state":"Unknown","subCategory":"Kernel Driver"}]})");
    // In a first record every parameter set is written with count -1 and no values, even though
    // the files map holds an entry.
    EXPECT_EQ(ToText(*info->getObject("serviceParams")),
              R"({"binaryPaths":{"count":-1},"displayNames":{"count":-1},)"
              R"("fileNames":{"count":-1},"fingerprints":{"count":-1},"names":{"count":-1},)"
              R"("users":{"count":-1}})");
    EXPECT_EQ(info->getObject("filesInfo")->getValue<std::uint64_t>("count"), 1u);
    EXPECT_EQ(record.getValue<std::string>("type"), "SERVICES");
}

// The services dumper's steps over the layer's service manager: enumerate, gather the file
// information of the binaries and the new values, write, publish, keep what was published.
class ServicesOnHost : public ::testing::Test {
protected:
    // Each call writes the whole services list the service manager will enumerate, so later seeds
    // must repeat the earlier services to keep them.
    void Seed(const std::string& services) {
        state.Write("services.json", "{\"services\": [" + services + "]}");
    }

    // The exception is thrown after the record is built but before MarkPublished. A failed publish
    // therefore leaves the reported state as it was, and the next dump reports the same
    // differences again.
    Poco::JSON::Object::Ptr Dump(bool publishFails) {
        const auto services = Framework::HostServiceWin::MakeServiceOps()->EnumerateServices();
        DumpParamSets fresh;
        StringSet paths;
        for (const auto& service : services) {
            reported.AddText(fresh, kParamNames, service.name);
            reported.AddText(fresh, "displayNames", service.displayName);
            reported.AddText(fresh, kParamUsers, service.account);
            paths.insert(service.binaryPath);
        }
        // GatherFilesInfo also adds to the fresh sets: the binaryPaths, fileNames and fingerprints
        // summaries in the test come from here, not from the loop above.
        const auto files = GatherFilesInfo(*fileOps, crypto, cache, paths, {}, &reported, &fresh);
        Poco::JSON::Object::Ptr record = new Poco::JSON::Object;
        ServicesToJson(services, fresh, false, files, crypto, reported.IsFirstRecord(), *record);
        // Every record built here must also pass Python's strict JSON parser.
        EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(*record)));
        if (publishFails) throw std::runtime_error("post failed");
        reported.MarkPublished(fresh);
        return record;
    }

    static std::string Params(const Poco::JSON::Object::Ptr& record) {
        return ToText(*record->getObject("info")->getObject("serviceParams"));
    }

    TestUtil::TempDir state{true};
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    QelApp::FileCache::FileMetaCache cache;
    ReportedDumpParams reported;
};

// The order is fail, succeed, reseed, fail, succeed, succeed. Each failure must leave the next
// successful record's summary unchanged.
TEST_F(ServicesOnHost, SummariesAcrossPublicationsOfTheHostServices) {
    // The running service is given this test process's pid, so its image and pid can be checked
    // against the process itself.
    const std::string self = std::to_string(::getpid());
    Seed(
        R"({"name": "Self", "state": 4, "pid": )" + self +
        R"(, "account": "LocalSystem"},)"
        R"({"name": "Sleeper", "displayName": "Sleeps", "binaryPath": "C:\\usr\\bin\\sleep 100"})");
    // A failed publish before any success keeps the next record a first record, hence the -1
    // counts below.
    EXPECT_THROW(Dump(true), std::runtime_error);
    const auto first = Dump(false);
    EXPECT_EQ(Params(first),
              R"({"binaryPaths":{"count":-1},"displayNames":{"count":-1},)"
              R"("fileNames":{"count":-1},"fingerprints":{"count":-1},"names":{"count":-1},)"
              R"("users":{"count":-1}})");

    // The running service's pid and image are the test process's own.
    const auto values = first->getObject("info")->getObject("services")->getArray("values");
    // Values keep the seeded order, so index 0 is Self and index 1 is Sleeper.
    ASSERT_EQ(values->size(), 2u);
    const auto running = values->getObject(0);
    EXPECT_EQ(running->getValue<std::int64_t>("pid"), ::getpid());
    // The service operations write binary paths in upper case.
    auto image = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    for (auto& c : image) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(running->getValue<std::string>("file"), image);
    // Sleeper was seeded without a pid, so none is written.
    EXPECT_FALSE(values->getObject(1)->has("pid"));
    const auto files = first->getObject("info")->getObject("filesInfo")->getArray("values");
    std::string sleepMd5;
    for (std::size_t i = 0; i < files->size(); ++i) {
        const auto file = files->getObject(i);
        if (file->getValue<std::string>("path") == "C:\\USR\\BIN\\SLEEP") {
            sleepMd5 = file->getObject("fingerprint")->getValue<std::string>("value");
        }
    }
    // The fingerprint must equal md5sum's digest of the host file that the path maps to.
    EXPECT_EQ(sleepMd5, Md5sumOf("/usr/bin/sleep"));

    Seed(R"({"name": "Self", "state": 4, "pid": )" + self +
         R"(, "account": "LocalSystem"},)"
         R"({"name": "Sleeper", "displayName": "Sleeps", "binaryPath": "C:\\usr\\bin\\sleep 100"},)"
         R"({"name": "Echo", "account": "NT AUTHORITY\\LocalService", )"
         R"("binaryPath": "C:\\usr\\bin\\true"})");
    // This failed dump again leaves the published state at the first successful record.
    EXPECT_THROW(Dump(true), std::runtime_error);
    // Only Echo's values are new. Its display name is reported as "Echo" because it was seeded
    // without one. Self and Sleeper were published before, so they do not appear.
    EXPECT_EQ(
        Params(Dump(false)),
        R"({"binaryPaths":{"count":1,"values":["C:\\USR\\BIN\\TRUE"]},)"
        R"("displayNames":{"count":1,"values":["Echo"]},"fileNames":{"count":1,"values":["TRUE"]},)"
        R"("fingerprints":{"count":1,"values":[{"fingerprint":{"type":2,"value":")" +
            Md5sumOf("/usr/bin/true") +
            R"("}}]},"names":{"count":1,"values":["Echo"]},)"
            R"("users":{"count":1,"values":["NT AUTHORITY\\LocalService"]}})");
    // With nothing new, each set is written with count 0 rather than -1, because this is no longer
    // the first record.
    EXPECT_EQ(Params(Dump(false)),
              R"({"binaryPaths":{"count":0},"displayNames":{"count":0},"fileNames":{"count":0},)"
              R"("fingerprints":{"count":0},"names":{"count":0},"users":{"count":0}})");
}

}  // namespace
