/*
 * Tests PackagesToJson, which writes the PACKAGES record from a list of installed packages,
 * together with the dumper's bookkeeping of which names, publishers, versions and users were
 * already reported. The PackageSummaries fixture feeds each package's values through
 * ReportedDumpParams and builds the record with its first-record flag. It marks the values
 * published only when the post succeeds, so a failed post leaves them to be reported again. The
 * last test compares what the host package layer returns with dpkg-query's own listing.
 */
#include "agent/dumps/packagerecords/packagerecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/packageops/winpackageops.h"
#include "framework_app/records/sharedrecords.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::HostPackage::PackageInfo;

// Returns the condensed text of the packages object, with its count and values.
std::string Packages(const Poco::JSON::Object& record) {
    return ToText(*record.getObject("info")->getObject("packages"));
}

TEST(PackagesToJson, EachMemberUnderItsConditionAndTheUninstallStringInBase64) {
    PackageInfo full;
    full.name = "Editor";
    full.version = "10.2";
    full.versionMajor = 10;  // no minor
    full.installLocation = "C:\\Editor";
    full.installSource = "D:\\";
    // Language 0 is still written as lang 0, while perUser and bare, which leave it unset, get no
    // lang.
    full.language = 0;
    full.publisher = "Maker";
    // The uninstall string appears in the record only in its base64 form.
    full.uninstallString = "\"C:\\Editor\\uninstall.exe\" /S";
    full.estimatedSize = 2048;
    full.installTime = 1700000000;
    full.helpLink = "https://example.org/help";
    full.aboutUrl = "https://example.org";  // not written
    full.comments = "not written";
    full.systemComponent = full.windowsInstaller = full.noRemove = full.noModify = full.noRepair =
        true;
    full.releaseType = "Update";
    full.parentKeyName = "Suite";
    // Architecture 1 writes x64 and 0 writes x86, while perUser's 2 writes no arch member.
    full.architecture = 1;
    PackageInfo perUser;
    perUser.name = "Tool";
    // A size of 0 and an install time of -1 are both left out, as perUser's entry shows.
    perUser.estimatedSize = 0;
    perUser.installTime = -1;
    // With an empty domain, appUser.user is the bare name dave, and userInfo carries the id and
    // the name.
    perUser.user = {"dave", "", "S-1-5-21-5"};
    perUser.architecture = 2;
    PackageInfo bare;
    bare.name = "Lib";
    bare.architecture = 0;

    Framework::Crypto::CryptoOpsDefault crypto;
    Poco::JSON::Object record;
    // Packages are written in input order, not sorted by name, so Lib comes last.
    PackagesToJson({full, perUser, bare}, {}, true, crypto, record);
    EXPECT_EQ(record.getValue<std::string>("type"), "PACKAGES");
    EXPECT_EQ(record.getObject("info")->getValue<int>("version"), 1);
    EXPECT_EQ(Packages(record),
              R"({"count":3,"values":[{"appUser":{},"arch":"x64","helpLink":)"
              R"("https://example.org/help","installTime":1700000000,"lang":0,)"
              R"("location":"C:\\Editor","name":"Editor","noModify":true,"noRemove":true,)"
              R"("noRepair":true,"parent":{"dispName":"","name":"Suite"},"publisher":"Maker",)"
              R"("releaseType":"Update","size":2048,"source":"D:\\","sysComponent":true,)"
              R"("uninstallString":"IkM6XEVkaXRvclx1bmluc3RhbGwuZXhlIiAvUw==",)"
              R"("version":"10.2","versionInfo":{"major":10,"minor":-1},"winInstaller":true},)"
              R"({"appUser":{"user":"dave","userInfo":{"id":"S-1-5-21-5","name":"dave"}},)"
              R"("name":"Tool"},)"
              R"({"appUser":{},"arch":"x86","name":"Lib"}]})");

    // An empty list still writes count 0 with an empty values array.
    Poco::JSON::Object empty;
    PackagesToJson({}, {}, false, crypto, empty);
    EXPECT_EQ(Packages(empty), R"({"count":0,"values":[]})");
}

// The dumper's side: new values per category, the record, and on a good post the values
// count as reported.
class PackageSummaries : public ::testing::Test {
protected:
    // Adds each package's name, publisher, version and formatted user to fresh through reported,
    // so that fresh holds what the record lists as new values. The record then takes reported's
    // first-record flag.
    std::string Publish(const std::list<PackageInfo>& packages, bool postFails = false) {
        DumpParamSets fresh;
        for (const auto& package : packages) {
            reported.AddText(fresh, kParamNames, package.name);
            reported.AddText(fresh, kParamPublishers, package.publisher);
            reported.AddText(fresh, kParamVersions, package.version);
            reported.AddText(fresh, kParamUsers, App::Utils::FormatAccountName(package.user));
        }
        Poco::JSON::Object record;
        PackagesToJson(packages, fresh, reported.IsFirstRecord(), crypto, record);
        EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(record)));
        // Only a good post marks the values as reported. After a failed one, the next Publish sees
        // the same values as new and, if no post has succeeded yet, still builds a first record.
        if (!postFails) reported.MarkPublished(fresh);
        // lastCount keeps the number of package objects written, read before the record goes out
        // of scope.
        lastCount = record.getObject("info")->getObject("packages")->getValue<std::size_t>("count");
        return ToText(*record.getObject("info")->getObject("packageParams"));
    }
    Framework::Crypto::CryptoOpsDefault crypto;
    ReportedDumpParams reported;
    std::size_t lastCount = 0;
};

TEST_F(PackageSummaries, FirstRecordCountsMinusOneThenOnlyNewValuesThenNone) {
    PackageInfo editor;
    editor.name = "Editor";
    editor.version = "1.0";
    editor.publisher = "Maker";
    PackageInfo again = editor;  // the same name twice: two objects, one name
    again.version = "1.1";
    const std::string unreported =
        R"({"names":{"count":-1},"publishers":{"count":-1},"users":{"count":-1},)"
        R"("versions":{"count":-1}})";
    // Both the failed post and the good one after it are first records, because the failed post
    // marked nothing, and each writes count -1 in every category.
    EXPECT_EQ(Publish({editor, again}, true), unreported);
    EXPECT_EQ(Publish({editor, again}), unreported);
    // Two package objects share the name Editor, and both are written.
    EXPECT_EQ(lastCount, 2u);

    PackageInfo tool;
    tool.name = "Tool";
    tool.version = "1.0";
    tool.user = {"erin", "HOST", "S-1-5-21-8"};
    // Editor's values were reported by the good post. Tool adds the new name Tool and the user
    // HOST\erin, formatted as domain, backslash, name, while its version 1.0 was already reported
    // with Editor.
    const std::string fresh =
        R"({"names":{"count":1,"values":["Tool"]},"publishers":{"count":0},)"
        R"("users":{"count":1,"values":["HOST\\erin"]},"versions":{"count":0}})";
    EXPECT_EQ(Publish({editor, tool}, true), fresh);
    EXPECT_EQ(Publish({tool, editor}), fresh);  // the failed post left them unreported
    // Every value has been reported, so each category writes count 0 with no values.
    EXPECT_EQ(Publish({editor, again, tool}),
              R"({"names":{"count":0},"publishers":{"count":0},"users":{"count":0},)"
              R"("versions":{"count":0}})");
}

// Builds the expected (name, version) pairs from dpkg-query and skips the test where no dpkg
// database answers.
TEST(PackagesToJson, TheHostsDebianPackagesMatchDpkgQuery) {
    const std::string listing =
        TestUtil::Run("dpkg-query -W -f='${Status}\\t${Package}\\t${Version}\\n' 2>/dev/null");
    std::set<std::pair<std::string, std::string>> expected;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        const auto second = line.find('\t', tab + 1);
        if (tab == std::string::npos || second == std::string::npos) continue;
        // The first tab-separated column is the status, and only rows whose status ends with
        // installed are kept. Rows with fewer than two tabs were dropped just above.
        if (!line.substr(0, tab).ends_with("installed")) continue;
        expected.emplace(line.substr(tab + 1, second - tab - 1), line.substr(second + 1));
    }
    if (expected.empty()) GTEST_SKIP() << "no dpkg database here";

    TestUtil::TempDir state(true);
    // The dpkg.json setting is written into the state directory before the package layer is made
    // and queried.
    state.Write("dpkg.json", R"({"enabled": true})");
    const auto packages = Framework::HostPackageWin::MakePackageOps()->GetInstalledPackages();
    Framework::Crypto::CryptoOpsDefault crypto;
    Poco::JSON::Object record;
    PackagesToJson(packages, {}, true, crypto, record);
    ASSERT_TRUE(DumpTest::ParsesWithPython(ToText(record)));
    std::set<std::pair<std::string, std::string>> written;
    const auto values = record.getObject("info")->getObject("packages")->getArray("values");
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto package = values->getObject(static_cast<unsigned>(i));
        // A package written without a version is compared as having an empty version.
        written.emplace(package->getValue<std::string>("name"),
                        package->has("version") ? package->getValue<std::string>("version") : "");
    }
    EXPECT_EQ(written, expected);
}

}  // namespace
