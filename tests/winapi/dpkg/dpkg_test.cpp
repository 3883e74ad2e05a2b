/*
 * Tests how installed dpkg packages appear as sub-keys of the emulated Uninstall registry key.
 * ReadUninstall copies every sub-key and value into a map. The tests vary dpkg.json in a fresh
 * state directory, along with the QEL_WINAPI_DPKG variable, then check which packages show up.
 * They compare the listing with dpkg-query on the host, and they feed a hand-written status file
 * full of irregular records.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/registry.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

const char16_t kUninstall[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Sub-key name -> value name -> value (texts as UTF-8, numbers in decimal).
using Keys = std::map<std::string, std::map<std::string, std::string>>;

// Returns false only when the Uninstall key cannot be opened. Values other than a REG_SZ or a
// 4-byte REG_DWORD are kept with empty text.
bool ReadUninstall(Keys& keys) {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_READ | KEY_WOW64_64KEY, &root) != 0)
        return false;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(root, name, 0, KEY_READ, &key), 0);
        // The length returned by RegEnumKeyExW is used as the name's length, not a terminator
        // scan.
        auto& values = keys[Utf16To8(std::u16string(name, length))];
        for (DWORD j = 0;; ++j) {
            WCHAR valueName[256];
            DWORD nameLength = 256;
            BYTE data[4096];
            DWORD size = sizeof data;
            DWORD type = 0;
            if (RegEnumValueW(key, j, valueName, &nameLength, nullptr, &type, data, &size) != 0)
                break;
            std::string text;
            if (type == REG_SZ) {
                std::u16string wide;
                // REG_SZ data is little-endian UTF-16. An odd trailing byte is ignored, and one
                // trailing NUL is dropped when present.
                for (DWORD k = 0; k + 1 < size; k += 2)
                    wide.push_back(data[k] | (data[k + 1] << 8));
                if (!wide.empty() && wide.back() == 0) wide.pop_back();
                text = Utf16To8(wide);
            } else if (type == REG_DWORD && size == 4) {
                // The DWORD is rebuilt from little-endian bytes, e.g. 2A 00 00 00 gives "42".
                text = std::to_string(data[0] | (data[1] << 8) | (data[2] << 16) |
                                      (static_cast<DWORD>(data[3]) << 24));
            }
            values[Utf16To8(std::u16string(valueName, nameLength))] = text;
        }
        RegCloseKey(key);
    }
    RegCloseKey(root);
    return true;
}

// The host's database is read whenever it exists; the state switch (or the environment)
// turns it off for whoever needs a fixed set of packages.
TEST(DpkgPackages, AreReadWhereTheStatusFileExistsUnlessSwitchedOff) {
    const struct {
        const char* enabled;  // the switch's "enabled" member, none when empty
        const char* env;      // QEL_WINAPI_DPKG, unset when null
        const char* status;
        bool listed;
    } cases[] = {
        {"", nullptr, "status", true},       {"", nullptr, "missing", false},
        {"false", nullptr, "status", false}, {"", "0", "status", false},
        {"false", "1", "status", true},      {"true", nullptr, "missing", false},
    };
    for (const auto& c : cases) {
        TestUtil::TempDir state(true);
        state.Write("status", "Package: only\nStatus: install ok installed\nVersion: 1\n");
        // "status" names the file written just above, and "missing" names a file that does not
        // exist in the same directory.
        std::string choice = std::string("\"status\": \"") + (state / c.status) + "\"";
        if (*c.enabled != 0) choice += std::string(", \"enabled\": ") + c.enabled;
        state.Write("dpkg.json", "{" + choice + "}");
        if (c.env != nullptr)
            ::setenv("QEL_WINAPI_DPKG", c.env, 1);
        else
            ::unsetenv("QEL_WINAPI_DPKG");
        Keys keys;
        ReadUninstall(keys);
        EXPECT_EQ(keys.count("only"), c.listed ? 1u : 0u)
            << c.enabled << " " << (c.env ? c.env : "-") << " " << c.status;
        ::unsetenv("QEL_WINAPI_DPKG");
    }
}

TEST(DpkgPackages, MatchTheInstalledPackagesOfDpkgQuery) {
    FILE* pipe = ::popen(
        "dpkg-query -W -f='${Package}\\t${Architecture}\\t${Multi-Arch}\\t${Version}\\t"
        "${db:Status-Status}\\n' 2>/dev/null",
        "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // A failed query or empty output means the host has no dpkg database, so the test is skipped
    // instead of failed.
    if (::pclose(pipe) != 0 || output.empty()) GTEST_SKIP() << "no dpkg database";

    TestUtil::TempDir state(true);
    // No status path is given, so the host's database is read.
    state.Write("dpkg.json", R"({"enabled": true})");
    Keys keys;
    ASSERT_TRUE(ReadUninstall(keys));

    std::istringstream lines(output);
    std::string line;
    std::size_t installed = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '\t');) fields.push_back(part);
        if (fields.size() != 5 || fields[4] != "installed") continue;
        ++installed;
        // A package with Multi-Arch "same" is keyed "name:arch", e.g. "foo:amd64", while the
        // others use the bare name. DisplayName is always the bare name.
        const std::string key = fields[2] == "same" ? fields[0] + ":" + fields[1] : fields[0];
        ASSERT_EQ(keys.count(key), 1u) << key;
        EXPECT_EQ(keys[key]["DisplayName"], fields[0]);
        EXPECT_EQ(keys[key]["DisplayVersion"], fields[3]) << key;
    }
    EXPECT_GT(installed, 0u);
    // The key count equals the number of installed packages, so the Uninstall key holds no extra
    // entries.
    EXPECT_EQ(keys.size(), installed);
}

TEST(DpkgPackages, StatusFileIsReadDefensively) {
    TestUtil::TempDir state(true);
    std::filesystem::create_directories(state / "dpkg/info");
    state.Write("dpkg.json",
                "{\"enabled\": true, \"status\": \"" + (state / "dpkg/status") + "\"}");
    state.Write("dpkg/info/good:amd64.list", "/usr/bin/good\n");
    // Only three records yield keys. "good" is keyed "good:amd64" because it is Multi-Arch same.
    // "crlf" has its CRs stripped. "last" has a hold status and no final newline. "gone" is not
    // installed, "bad\name" has a backslash, and the nameless record has no Package field, so all
    // three are dropped. The stray continuation and the line without a colon are ignored.
    state.Write("dpkg/status",
                " continuation before any field\n"
                "Package: good\nStatus: install ok installed\nVersion: 1.0-2\n"
                "Maintainer: Ann <ann@example.org>\nInstalled-Size: 42\n"
                "Description: short text\n long text\n .\nHomepage: https://example.org\n"
                "Multi-Arch: same\nArchitecture: amd64\nno colon here\n\n"
                "Package: gone\nStatus: deinstall ok config-files\nVersion: 3\n\n"
                "Package: bad\\name\nStatus: install ok installed\n\n"
                "Package: crlf\r\nStatus: install ok installed\r\nInstalled-Size: 99999999999\r\n"
                "Maintainer: Bell\x07 Ringer\r\n\r\n"
                "Status: install ok installed\nVersion: nameless\n\n"
                "Package: last\nStatus: hold ok installed");
    Keys keys;
    ASSERT_TRUE(ReadUninstall(keys));
    ASSERT_EQ(keys.size(), 3u);
    auto& good = keys["good:amd64"];
    EXPECT_EQ(good["DisplayName"], "good");
    EXPECT_EQ(good["DisplayVersion"], "1.0-2");
    EXPECT_EQ(good["Publisher"], "Ann <ann@example.org>");
    EXPECT_EQ(good["EstimatedSize"], "42");
    // Only the first line of Description becomes Comments.
    EXPECT_EQ(good["Comments"], "short text");
    EXPECT_EQ(good["URLInfoAbout"], "https://example.org");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char today[16];
    std::strftime(today, sizeof today, "%Y%m%d", &local);
    // The expected install date is today's local date as YYYYMMDD.
    EXPECT_EQ(good["InstallDate"], today);

    auto& crlf = keys["crlf"];
    EXPECT_EQ(crlf["DisplayName"], "crlf");
    // An Installed-Size too large for the value yields no EstimatedSize at all, and the control
    // character is removed from the maintainer.
    EXPECT_EQ(crlf.count("EstimatedSize"), 0u);
    EXPECT_EQ(crlf["Publisher"], "Bell Ringer");
    EXPECT_EQ(keys.count("last"), 1u);

    // The registry files come after the packages and may remove one.
    std::filesystem::create_directories(state / "registry");
    // A bracketed key path that starts with '-' deletes that key, so the package "last" disappears
    // and two keys remain.
    state.Write(
        "registry/x.reg",
        "Windows Registry Editor Version 5.00\n\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\last]\n");
    keys.clear();
    ASSERT_TRUE(ReadUninstall(keys));
    EXPECT_EQ(keys.count("last"), 0u);
    EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
