/*
 * Writes a registry export under registry/ in a temporary state, with dpkg switched off, and
 * checks which uninstall keys become packages and how each value fills a PackageInfo field. Keys
 * are read from the machine hive, its WOW6432Node view and user hives. The fixture pins TZ to a
 * rule-based zone so install dates turn into fixed epoch seconds, and restores the caller's TZ
 * afterwards. A separate test covers packing installer product codes and the split helper.
 */
#include "framework/windows/packageops/winpackageops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/security.h"

using Framework::HostPackage::PackageInfo;
using Framework::HostPackageWin::MakePackageOps;
using Framework::HostPackageWin::PackedProductCode;
using Framework::HostPackageWin::SplitAndTrim;

namespace {

const char* const kUninstall = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Builds a .reg section header for a key under the machine Uninstall path, e.g. Machine("Hidden")
// gives "[HKEY_LOCAL_MACHINE\SOFTWARE\...\Uninstall\Hidden]\n".
std::string Machine(const std::string& key) {
    return std::string("[HKEY_LOCAL_MACHINE") + kUninstall + key + "]\n";
}

// "hex(1):" bytes of a UTF-16 text, without a terminator.
std::string Unterminated(const std::string& text) {
    // Each character becomes a little-endian UTF-16 pair with a comma between pairs, so "Ab" gives
    // "hex(1):41,00,62,00"; only ASCII text encodes correctly this way.
    std::string out = "hex(1):";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "%s%02x,00", i ? "," : "",
                      static_cast<unsigned char>(text[i]));
        out += byte;
    }
    return out;
}

class Packages : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(state_ / "registry");
        state_.Write("dpkg.json", R"({"enabled": false})");  // the keys below and no others
        // The per-user keys are placed under the SID of uid 0, so the "Mine" key belongs to a
        // known account while the made-up SID and .DEFAULT do not.
        const std::string rootSid = WinApi::SidTextForUid(0);
        // The GUID-named key with WindowsInstaller set has its name replaced by the ProductName
        // stored under Installer\Products at the packed form of that GUID. "NotAGuid" cannot be
        // packed and keeps its DisplayName. The numbered Feb30, Month13, Old and NoDay keys feed
        // the install-date cases.
        state_.Write(
            "registry/packages.reg",
            "Windows Registry Editor Version 5.00\n\n" +
                Machine("{12345678-ABCD-EF01-2345-6789ABCDEF01}") +
                "\"WindowsInstaller\"=dword:00000001\n\"DisplayName\"=\"Fallback\"\n\n"
                "[HKEY_LOCAL_"
                "MACHINE\\SOFTWARE\\Classes\\Installer\\Products\\87654321DCBA10FE32547698BADCFE10]"
                "\n"
                "\"ProductName\"=\"Installer Name\"\n\n" +
                Machine("NotAGuid") +
                "\"WindowsInstaller\"=dword:00000001\n\"DisplayName\"=\"Kept Name\"\n\n" +
                Machine("NoName") + "\"Publisher\"=\"Nobody\"\n\n" + Machine("Hidden") +
                "\"DisplayName\"=\"Hidden\"\n\"SystemComponent\"=dword:00000001\n\n" +
                Machine("Shown0") +
                "\"DisplayName\"=\"Shown0\"\n\"SystemComponent\"=dword:00000000\n\n" +
                Machine("Shown2") +
                "\"DisplayName\"=\"Shown2\"\n\"SystemComponent\"=dword:00000002\n\n" +
                Machine("ShownText") +
                "\"DisplayName\"=\"ShownText\"\n\"SystemComponent\"=\"1\"\n\n" + Machine("Child") +
                "\"DisplayName\"=\"Child\"\n\"ParentKeyName\"=\"Parent\"\n\n" + Machine("Full") +
                "\"DisplayName\"=" + Unterminated("Full Product") +
                "\n"
                "\"DisplayVersion\"=hex(2):31,00,2e,00,30,00,00,00\n"
                "\"UninstallString\"=hex(2):20,00,25,00,53,00,79,00,73,00,74,00,65,00,6d,00,44,00,"
                "72,00,69,00,76,00,65,00,25,00,5c,00,75,00,2e,00,65,00,78,00,65,00,20,00,00,00\n"
                "\"Publisher\"=\"Example\"\n\"VersionMajor\"=dword:00000003\n\"VersionMinor\"="
                "dword:00000007\n"
                "\"Language\"=dword:00000409\n\"EstimatedSize\"=dword:00000064\n\"NoRemove\"=dword:"
                "00000002\n"
                "\"NoModify\"=dword:00000001\n\"InstallDate\"=\"20240715\"\n\"ReleaseType\"="
                "\"Update\"\n"
                "\"ParentDisplayName\"=\"Suite\"\n\"InstallLocation\"=\"C:\\\\Program "
                "Files\\\\Full\"\n\n" +
                Machine("Feb30") +
                "\"DisplayName\"=\"Feb30\"\n\"InstallDate\"=\"20230230\"\n\"EstimatedSize\"=dword:"
                "00000000\n\n" +
                Machine("Month13") +
                "\"DisplayName\"=\"Month13\"\n\"InstallDate\"=\"20231301\"\n\n" + Machine("Old") +
                "\"DisplayName\"=\"Old\"\n\"InstallDate\"=\"18991231\"\n\n" + Machine("NoDay") +
                "\"DisplayName\"=\"NoDay\"\n\"InstallDate\"=\"202301\"\n\n" + Machine("Both") +
                "\"DisplayName\"=\"Both\"\n\n"
                "[HKEY_LOCAL_"
                "MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Bot"
                "h]\n"
                "\"DisplayName\"=\"Both\"\n\n"
                "[HKEY_USERS\\" +
                rootSid + kUninstall +
                "Mine]\n\"DisplayName\"=\"Mine\"\n\n"
                "[HKEY_USERS\\S-1-5-21-1-2-3-4000000000" +
                kUninstall +
                "Stranger]\n\"DisplayName\"=\"Stranger\"\n\n"
                "[HKEY_USERS\\.DEFAULT" +
                kUninstall +
                "Default]\n\"DisplayName\"=\"Default\"\n\n"
                "[HKEY_USERS\\" +
                rootSid + "_Classes]\n\"x\"=\"y\"\n");
        // The caller's TZ is saved, including whether it was set at all, so TearDown can restore
        // or unset it exactly.
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) oldTz_ = tz, hadTz_ = true;
        // Central European time with its daylight-saving rule, without needing tzdata.
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    // tzset is called again after restoring, since localtime-based conversions keep the zone read
    // at the last tzset.
    void TearDown() override {
        if (hadTz_)
            ::setenv("TZ", oldTz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // A multimap, because "Both" appears twice; entries with an equal name keep the order the
    // package list gave them.
    std::multimap<std::string, PackageInfo> Read() {
        std::multimap<std::string, PackageInfo> byName;
        for (auto& package : MakePackageOps()->GetInstalledPackages())
            byName.emplace(package.name, package);
        return byName;
    }

    TestUtil::TempDir state_{true};
    std::string oldTz_;
    bool hadTz_ = false;
};

// Hidden names are dropped for having no DisplayName, SystemComponent equal to the DWORD 1, a
// ParentKeyName, or a user hive that is not the uid 0 one. A SystemComponent of 0, 2 or the text
// "1" leaves a key shown.
TEST_F(Packages, FiltersNamesAndFlagsFollowTheUninstallKeys) {
    const auto packages = Read();
    for (const char* hidden : {"Fallback", "NoName", "Hidden", "Child", "Stranger", "Default"})
        EXPECT_EQ(packages.count(hidden), 0u) << hidden;
    for (const char* shown :
         {"Installer Name", "Kept Name", "Shown0", "Shown2", "ShownText", "Mine"})
        EXPECT_EQ(packages.count(shown), 1u) << shown;
    // Both names from WindowsInstaller keys carry the flag, whether the name came from the
    // Installer product or from the key itself.
    EXPECT_TRUE(packages.find("Installer Name")->second.windowsInstaller);
    EXPECT_TRUE(packages.find("Kept Name")->second.windowsInstaller);

    auto both = packages.equal_range("Both");
    ASSERT_EQ(std::distance(both.first, both.second), 2);
    // The first "Both" entry has architecture 1, the value the plain-path key "Full" also gets, so
    // the WOW6432Node copy is the one with 0.
    EXPECT_EQ(both.first->second.architecture, 1);
    EXPECT_EQ(std::next(both.first)->second.architecture, 0);

    const auto& mine = packages.find("Mine")->second;
    // Keys from the user hive get architecture 2 and the owning account's SID and name.
    EXPECT_EQ(mine.architecture, 2);
    EXPECT_EQ(mine.user.sid, WinApi::SidTextForUid(0));
    EXPECT_FALSE(mine.user.userName.empty());
}

TEST_F(Packages, FieldsComeFromTheirValuesAndTypes) {
    const auto packages = Read();
    ASSERT_EQ(packages.count("Full Product"), 1u);
    const auto& full = packages.find("Full Product")->second;
    EXPECT_EQ(full.version, "");  // an expandable string is not a version
    EXPECT_EQ(full.uninstallString, "C:\\u.exe");
    EXPECT_EQ(full.publisher, "Example");
    // VersionMajor and VersionMinor are DWORDs of 3 and 7 and are copied as they are.
    EXPECT_EQ(full.versionMajor, 3);
    EXPECT_EQ(full.versionMinor, 7);
    EXPECT_EQ(full.language, 0x409);
    // EstimatedSize is in kilobytes: the DWORD 0x64 is 100, times 1024 is 102400.
    EXPECT_EQ(full.estimatedSize, 102400);
    // NoRemove holds 2, not 1, and reads as false; NoModify holds 1 and reads as true; NoRepair is
    // absent and stays false.
    EXPECT_FALSE(full.noRemove);
    EXPECT_TRUE(full.noModify);
    EXPECT_FALSE(full.noRepair);
    EXPECT_EQ(full.releaseType, "Update");
    EXPECT_EQ(full.parentDisplayName, "Suite");
    EXPECT_EQ(full.installLocation, "C:\\Program Files\\Full");
    // The plain machine Uninstall path gives architecture 1.
    EXPECT_EQ(full.architecture, 1);
    // Local midnight of a summer day is 22:00 UTC the day before in that zone.
    EXPECT_EQ(full.installTime, 1720994400);

    EXPECT_EQ(packages.find("Feb30")->second.installTime, 1677711600);  // 2023-03-02 00:00 CET
    // An EstimatedSize of 0 stays 0 rather than becoming a missing value.
    EXPECT_EQ(packages.find("Feb30")->second.estimatedSize, 0);
    // An out-of-range day rolls forward, as Feb30 shows, but month 13, a year before 1900, a
    // six-digit value and a missing InstallDate all give -1.
    for (const char* name : {"Month13", "Old", "NoDay", "Shown0"})
        EXPECT_EQ(packages.find(name)->second.installTime, -1) << name;
}

TEST(ProductCodes, PackedCodesAndTheirErrors) {
    // Worked example: the first three parts are reversed whole (12345678 to 87654321, ABCD to
    // DCBA, EF01 to 10FE), and the last two have each pair of characters swapped (2345 to 3254).
    EXPECT_EQ(PackedProductCode(u"{12345678-ABCD-EF01-2345-6789ABCDEF01}"),
              u"87654321DCBA10FE32547698BADCFE10");
    // Characters are not checked for being hex digits: letters outside A-F are packed the same
    // way.
    EXPECT_EQ(PackedProductCode(u"{abcdefgh-ijkl-mnop-qrst-uvwxyz123456}"),
              u"hgfedcbalkjiponmrqtsvuxwzy214365");
    struct Case {
        const char16_t* input;
        const char* error;
    };
    // Fewer than five dash-separated parts, or an odd length in either of the last two parts (456
    // here), throws runtime_error with the exact text given.
    for (const Case& c :
         {Case{u"NotAGuid", "Invalid GUID provided. GUID must have 5 parts."},
          Case{u"1-2-3-4", "Invalid GUID provided. GUID must have 5 parts."},
          Case{u"1-2-3-456-78",
               "Invalid GUID provided. Last two parts must have even number of characters."}}) {
        try {
            PackedProductCode(c.input);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // Each piece is trimmed of spaces; of the empty and blank pieces only one empty string is
    // kept, as the expected list shows.
    EXPECT_EQ(SplitAndTrim(u"a--b- c -  -", u"-"),
              (std::list<std::u16string>{u"a", u"b", u"c", u""}));
}

}  // namespace
