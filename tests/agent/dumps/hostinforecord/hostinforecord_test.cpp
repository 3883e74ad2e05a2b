/*
 * Tests host info serialization: the exact JSON text for a fixed record, and that the cpu brand,
 * identifier and manufacturer keys appear only when set. It also checks the name given to each
 * license status code. A last test builds a record from the live host through Windows host ops and
 * requires it to parse as JSON and agree with gethostname and sysconf.
 */
#include "agent/dumps/hostinforecord/hostinforecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "framework/windows/hostops/winhostops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/winsock.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;

// The os and hardware members are filled positionally, and the cpu text fields are left empty. The
// serial holds a quote to exercise escaping, and the trailing os value 4 appears as "Non Genuin
// Grace" in the output.
HostInfoRecord Fixture() {
    HostInfoRecord record;
    record.hostName = "h1";
    record.computerName = "H1";
    record.timeZone = "UTC";
    record.os = {"Microsoft", "Windows", "", "x64", 1, true, "", "10", "0", "20348", 4};
    record.hardware = {"Acme", "M1", "S\"N", "x64", "9", "", "", "", 8, 4, -1};
    return record;
}

TEST(HostInfoToJson, WritesEveryMemberAndLeavesOutOnlyEmptyCpuTexts) {
    Poco::JSON::Object record;
    HostInfoToJson(Fixture(), record);
    // The expected text has its keys in sorted order, and the quote in the serial comes out as an
    // escaped quote.
    EXPECT_EQ(ToText(record),
              R"({"info":{"computerName":"H1","cpu":{"arch":"x64","cores":4,"logicalCores":8,)"
              R"("microcode":-1,"subType":"9"},"hardware":{"model":"M1","serial":"S\"N",)"
              R"("vendor":"Acme"},"hostName":"h1","os":{"arch":"x64","caption":"",)"
              R"("distribution":"","family":"Windows","isServer":true,)"
              R"("licenseStatus":"Non Genuin Grace","vendor":"Microsoft","version":)"
              R"({"build":"20348","major":"10","minor":"0"}},"timeZone":"UTC"},)"
              R"("type":"HOST_INFO","version":"2"})");

    auto withCpuTexts = Fixture();
    withCpuTexts.hardware.cpuBrand = "B";
    withCpuTexts.hardware.cpuIdentifier = "I";
    withCpuTexts.hardware.cpuManufacturer = "M";
    Poco::JSON::Object full;
    HostInfoToJson(withCpuTexts, full);
    const auto cpu = full.getObject("info")->getObject("cpu");
    EXPECT_EQ(cpu->getValue<std::string>("brand"), "B");
    EXPECT_EQ(cpu->getValue<std::string>("identifier"), "I");
    EXPECT_EQ(cpu->getValue<std::string>("manufacturer"), "M");
}

// Codes 0 to 9 have names, and code 0 is a single space. Code 7 is named "Unknown", as is every
// code outside that range, such as 10, 12 or -1.
TEST(LicenseStatusToString, NamesEveryCodeAndUnknownOtherwise) {
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {0, " "},
        {1, "Licensed"},
        {2, "OOB Grace"},
        {3, "OOT Grace"},
        {4, "Non Genuin Grace"},
        {5, "Notification"},
        {6, "Extended Grace"},
        {7, "Unknown"},
        {8, "Failed to Find"},
        {9, "Not Fetched"},
        {10, "Unknown"},
        {12, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(LicenseStatusToString(code), name) << code;
}

TEST(HostInfoToJson, RecordOfTheRealHostMatchesItsOwnReadingsAndIsJson) {
    TestUtil::TempDir state{true};
    WinApi::WSADATA data;
    ASSERT_EQ(WinApi::WSAStartup(WinApi::MAKEWORD(2, 2), &data), 0);
    auto host = Framework::HostWin::MakeHostOps();
    HostInfoRecord record;
    record.hostName = host->GetHostName();
    record.computerName = host->GetComputerNameString();
    record.os = host->GetOsInfo();
    record.hardware = host->GetHardwareInfo();
    record.timeZone = host->GetTimeZoneInfo();
    Poco::JSON::Object output;
    HostInfoToJson(record, output);
    const std::string text = ToText(output);
    EXPECT_TRUE(DumpTest::ParsesWithPython(text)) << text;

    char name[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
    // name is truncated.
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    const auto info = output.getObject("info");
    EXPECT_EQ(info->getValue<std::string>("hostName"), name);
    const auto cpu = info->getObject("cpu");
    // The logical core count must equal the configured processor count that sysconf reports.
    EXPECT_EQ(cpu->getValue<int>("logicalCores"), ::sysconf(_SC_NPROCESSORS_CONF));
    WinApi::WSACleanup();
}

}  // namespace
