/*
 * Tests the startup-item operations against emulated Windows. Each test writes a .reg file into
 * the state directory's registry folder, and the folder tests also write real files under the
 * common Startup folder and under per-profile folders. GetRegistryStartupItems reads the machine
 * Run and RunOnce keys, native and WOW6432Node, into items, and the per-user keys under HKEY_USERS
 * into user items. GetFolderStartupItems lists Startup folder entries and resolves shortcuts
 * through ResolveShellLink. Faults injected by function and key show which failures skip a key and
 * which leave the outputs untouched.
 */
#include "framework/windows/startupops/winstartupops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "framework/windows/winutils/winutils.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/linkbuilder.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/casefold.h"
#include "winapi/com.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/security.h"
#include "winapi/shell.h"
#include "winapi/sysinfo.h"

using Framework::HostStartup::StartupItemInfo;
using Framework::HostStartup::UserStartupItemInfo;
using Framework::HostStartupWin::MakeStartupOps;
using Framework::HostStartupWin::ResolveShellLink;
using Framework::WinUtils::WideToUtf8;

namespace {

// Key paths below the hive name, in the native and 32-bit views.
const std::string kCv = "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const std::string kCv32 = "\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion";
// A SID with no account behind it, so its user name and domain come back empty.
const std::string kNoAccountSid = "S-1-5-21-1-2-3-4000000000";

std::string Utf8(const std::u16string& text) {
    return WideToUtf8(text);
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(state_ / "registry");
        // The SID for uid 0; its profile and HKEY_USERS keys resolve to an account with a name and
        // a domain.
        rootSid_ = WinApi::SidTextForUid(0);
    }
    void TearDown() override { WinApi::Faults::Clear(); }

    void Registry(const std::string& body) {
        // Prefixes the version header that the .reg format starts with.
        state_.Write("registry/startup.reg", "Windows Registry Editor Version 5.00\n\n" + body);
    }

    // The common Startup folder as the layer reports it, and its Linux path.
    std::u16string CommonFolder() {
        WinApi::WCHAR path[WinApi::MAX_PATH] = {};
        // A failure here fails the test rather than the call; the path comes back as the layer
        // spells it.
        EXPECT_EQ(WinApi::SHGetFolderPathW(nullptr, WinApi::CSIDL_COMMON_STARTUP, nullptr, 0, path),
                  WinApi::S_OK);
        return path;
    }

    TestUtil::TempDir state_{true};
    std::string rootSid_;
};

TEST_F(Startup, RegistryRunKeysGiveTrimmedCommandLinesInKeyAndNameOrder) {
    ::setenv("QEL_STARTUP_TOOLS", "C:\\tools", 1);
    const std::string run = "[HKEY_LOCAL_MACHINE" + kCv + "\\Run]\n";
    // Run values of several kinds; only string-like values with text left after trimming become
    // items, so the multi-string, binary, dword and blank values are left out.
    Registry(run +
             "\"b-quoted\"=\"  \\\"C:\\\\Program Files\\\\App\\\\app.exe\\\" /min  \"\n"
             "\"a-expand\"=hex(2):25,00,51,00,45,00,4c,00,5f,00,53,00,54,00,41,00,52,00,54,00,"
             "55,00,50,00,5f,00,54,00,4f,00,4f,00,4c,00,53,00,25,00,5c,00,74,00,2e,00,65,00,"
             "78,00,65,00,20,00,2d,00,78,00,00,00\n"
             "\"c-multi\"=hex(7):61,00,00,00,00,00\n"
             "\"d-binary\"=hex:01,02\n"
             "\"e-dword\"=dword:00000001\n"
             "\"f-blank\"=\"   \"\n"
             "\"g-unterminated\"=hex(1):43,00,3a,00,5c,00,75,00,2e,00,65,00,78,00,65,00\n"
             "@=\"C:\\\\default.exe\"\n"
             "\"h-plain path\"=\"C:\\\\My Tools\\\\x.exe arg\"\n\n"
             "[HKEY_LOCAL_MACHINE" +
             kCv32 +
             "\\RunOnce]\n\"once32\"=\"C:\\\\once.exe\"\n\n"
             "[HKEY_LOCAL_MACHINE" +
             kCv +
             "\\RunOnce]\n\"once\"=\"C:\\\\once64.exe\"\n\n"
             "[HKEY_USERS\\" +
             rootSid_ + kCv +
             "\\Run]\n\"mine\"=\"C:\\\\mine.exe\"\n\n"
             "[HKEY_USERS\\" +
             rootSid_ + kCv32 +
             "\\Run]\n\"mine32\"=\"C:\\\\mine32.exe\"\n\n"
             "[HKEY_USERS\\" +
             rootSid_ + "_Classes" + kCv +
             "\\Run]\n\"classes\"=\"C:\\\\c.exe\"\n\n"
             "[HKEY_USERS\\.DEFAULT" +
             kCv +
             "\\Run]\n\"default\"=\"C:\\\\d.exe\"\n\n"
             "[HKEY_USERS\\" +
             kNoAccountSid + kCv + "\\Run]\n\"stranger\"=\"C:\\\\s.exe\"\n");

    // 500 is the maximum asked for; the next test shows it does not cap the result.
    const auto result = MakeStartupOps()->GetRegistryStartupItems(500);
    std::vector<std::string> names;
    for (const auto& item : result.items) names.push_back(item.name);
    // Within a key, values come in name order with the default value's empty name first; HKLM
    // RunOnce comes before its WOW6432Node twin, although the file lists them the other way round.
    EXPECT_EQ(names, (std::vector<std::string>{"", "a-expand", "b-quoted", "g-unterminated",
                                               "h-plain path", "once", "once32"}));
    std::map<std::string, StartupItemInfo> byName;
    for (const auto& item : result.items) byName[item.name] = item;

    const auto& expand = byName["a-expand"];
    EXPECT_EQ(expand.locationType, 0);
    EXPECT_EQ(expand.location,
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    EXPECT_EQ(expand.target, "C:\\tools\\t.exe -x");
    EXPECT_EQ(expand.description, "");
    // Surrounding blanks are trimmed, but the quotes and arguments stay in the target.
    EXPECT_EQ(byName["b-quoted"].target, "\"C:\\Program Files\\App\\app.exe\" /min");
    EXPECT_EQ(byName["g-unterminated"].target, "C:\\u.exe");
    EXPECT_EQ(byName[""].target, "C:\\default.exe");
    // Binary paths: the quoted path, the expanded path without its argument, and an
    // unquoted path cut at its first blank.
    auto ends = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() &&
               WinApi::FoldCaseUtf8(text.substr(text.size() - tail.size())) ==
                   WinApi::FoldCaseUtf8(tail);
    };
    EXPECT_TRUE(ends(byName["b-quoted"].binaryPath, "\\Program Files\\App\\app.exe"))
        << byName["b-quoted"].binaryPath;
    EXPECT_TRUE(ends(expand.binaryPath, "\\tools\\t.exe")) << expand.binaryPath;
    EXPECT_TRUE(ends(byName["h-plain path"].binaryPath, "C:\\My"))
        << byName["h-plain path"].binaryPath;

    // locationType is 0 for Run keys and 1 for RunOnce keys.
    EXPECT_EQ(byName["once"].locationType, 1);
    EXPECT_EQ(
        byName["once32"].location,
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce");

    // Only the two Run keys under the root SID give user items; the _Classes, .DEFAULT and
    // no-account keys give none.
    ASSERT_EQ(result.userItems.size(), 2u);
    const auto& mine = result.userItems.front();
    EXPECT_EQ(mine.name, "mine");
    EXPECT_EQ(mine.location, "HKEY_USERS\\" + rootSid_ + kCv + "\\Run");
    EXPECT_EQ(mine.user.sid, rootSid_);
    EXPECT_FALSE(mine.user.userName.empty());
    EXPECT_FALSE(mine.user.domain.empty());
    EXPECT_EQ(result.userItems.back().location, "HKEY_USERS\\" + rootSid_ + kCv32 + "\\Run");
    ::unsetenv("QEL_STARTUP_TOOLS");
}

TEST_F(Startup, EveryRunValueIsReturnedBeyondTheAskedMaximum) {
    std::string body = "[HKEY_LOCAL_MACHINE" + kCv + "\\Run]\n";
    // 600 values, more than the 500 asked for.
    for (int i = 0; i < 600; ++i) body += "\"v" + std::to_string(i) + "\"=\"C:\\\\a.exe\"\n";
    Registry(body);
    EXPECT_EQ(MakeStartupOps()->GetRegistryStartupItems(500).items.size(), 600u);
}

TEST_F(Startup, MissingKeysAndUnreadableKeysGiveNoItems) {
    // With no HKEY_USERS section there are no user items.
    Registry("[HKEY_LOCAL_MACHINE" + kCv +
             "\\Run]\n\"a\"=\"C:\\\\a.exe\"\n\n"
             "[HKEY_LOCAL_MACHINE" +
             kCv32 + "\\Run]\n\"b\"=\"C:\\\\b.exe\"\n");
    auto result = MakeStartupOps()->GetRegistryStartupItems(500);
    EXPECT_EQ(result.items.size(), 2u);
    EXPECT_TRUE(result.userItems.empty());

    // Opening the WOW6432Node Run key is denied and enumerating subkeys fails; the denied key is
    // skipped instead of failing the call, and the native key's item remains.
    WinApi::Faults::Inject("RegOpenKeyExW",
                           "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", 5);
    WinApi::Faults::Inject("RegEnumKeyExW", "", 5);
    result = MakeStartupOps()->GetRegistryStartupItems(500);
    ASSERT_EQ(result.items.size(), 1u);
    EXPECT_EQ(result.items.front().name, "a");
}

class StartupFolders : public Startup {
protected:
    void SetUp() override {
        Startup::SetUp();
        // Shortcut resolution goes through COM, so each folder test starts it multithreaded and
        // ends it before the base teardown.
        ASSERT_GE(WinApi::CoInitializeEx(nullptr, WinApi::COINIT_MULTITHREADED), 0);
    }
    void TearDown() override {
        WinApi::CoUninitialize();
        Startup::TearDown();
    }

    // Maps a Windows path from the layer to the host file it stands for.
    std::string HostOf(const std::u16string& path) { return WinApi::ToHostPath(path); }
};

TEST_F(StartupFolders, CommonAndProfileFoldersGiveTheirEntries) {
    // The common folder holds a real shortcut, a non-link with an upper-case .LNK ending, a
    // desktop.ini in other case, a plain file and a subdirectory; the expected count of 3 shows
    // the subdirectory gives no item.
    const std::u16string common = CommonFolder();
    const std::string commonHost = HostOf(common);
    state_.Write("target.exe", "x");
    const std::u16string target = TestUtil::WinPath(state_ / "target.exe");
    std::filesystem::create_directories(commonHost + "/sub");
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    write(commonHost + "/tool.lnk", TestUtil::BuildLink({target, u"My tool", u"", u"", true}));
    write(commonHost + "/broken.LNK", "not a link");
    write(commonHost + "/Desktop.INI", "[x]");
    write(commonHost + "/notes.txt", "x");

    // Profile A uses the AppData Roaming layout, profile B the older Start Menu layout, and
    // profile C has no Startup folder.
    const std::string profileA = state_ / "profA";
    const std::string roaming =
        profileA + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup";
    std::filesystem::create_directories(roaming + "/folder");
    write(roaming + "/desktop.ini", "");
    write(roaming + "/run.cmd", "");
    const std::string profileB = state_ / "profB";
    std::filesystem::create_directories(profileB + "/Start Menu/Programs/Startup");
    write(profileB + "/Start Menu/Programs/Startup/old.lnk",
          TestUtil::BuildLink({u"C:\\gone\\old.exe", u"", u"", u"", true}));
    std::filesystem::create_directories(state_ / "profC");  // no Startup folder at all

    const std::string list =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
    // Turns a host path into its Windows form with each backslash doubled, as .reg string values
    // need.
    auto regPath = [](const std::string& host) {
        std::string out;
        for (char c : Utf8(TestUtil::WinPath(host)))
            out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    };
    // Profile A's path carries trailing blanks that are trimmed before use; the S-1-5-19 entry has
    // no ProfileImagePath and gives nothing.
    Registry(list + rootSid_ + "]\n\"ProfileImagePath\"=\"" + regPath(profileA) + "  \"\n\n" +
             list + kNoAccountSid + "]\n\"ProfileImagePath\"=\"" + regPath(profileB) + "\"\n\n" +
             list + "S-1-5-21-9-9-9-1001]\n\"ProfileImagePath\"=\"" + regPath(state_ / "profC") +
             "\"\n\n" + list + "S-1-5-19]\n\"Other\"=\"x\"\n");

    const auto result = MakeStartupOps()->GetFolderStartupItems(500);
    std::map<std::string, StartupItemInfo> common_;
    for (const auto& item : result.items) common_[item.name] = item;
    ASSERT_EQ(common_.size(), 3u);
    const auto& tool = common_["tool.lnk"];
    EXPECT_EQ(tool.locationType, 2);
    EXPECT_EQ(tool.location, Utf8(common));
    EXPECT_EQ(tool.target, Utf8(target));
    EXPECT_FALSE(tool.binaryPath.empty());
    EXPECT_EQ(tool.description, "My tool");
    // A file that fails to parse as a shortcut still becomes an item, with an empty target and
    // binary path.
    const auto& broken = common_["broken.LNK"];
    EXPECT_EQ(broken.target, "");
    EXPECT_EQ(broken.binaryPath, "");
    // A non-shortcut's target is its folder path joined with its name, with no binary path.
    EXPECT_EQ(common_["notes.txt"].target, Utf8(common) + "\\notes.txt");
    EXPECT_EQ(common_["notes.txt"].binaryPath, "");

    std::map<std::string, UserStartupItemInfo> users;
    for (const auto& item : result.userItems) users[item.name] = item;
    // desktop.ini is skipped in profile folders too, while the subfolder and the .cmd file are
    // listed.
    ASSERT_EQ(users.size(), 3u);
    const auto& folder = users["folder"];
    EXPECT_EQ(folder.location, Utf8(TestUtil::WinPath(roaming)));
    EXPECT_EQ(folder.target, Utf8(TestUtil::WinPath(roaming)) + "\\folder");
    EXPECT_EQ(folder.user.sid, rootSid_);
    EXPECT_FALSE(folder.user.userName.empty());
    EXPECT_EQ(users["run.cmd"].user.sid, rootSid_);
    const auto& old = users["old.lnk"];
    EXPECT_EQ(old.location, Utf8(TestUtil::WinPath(profileB + "/Start Menu/Programs/Startup")));
    // The shortcut's stored target comes back even though that file does not exist, and the
    // no-account SID keeps its items with an empty user.
    EXPECT_EQ(old.target, "C:\\gone\\old.exe");
    EXPECT_EQ(old.user.sid, kNoAccountSid);
    EXPECT_EQ(old.user.userName, "");
    EXPECT_EQ(old.user.domain, "");
    // Profiles come in SID order: the built-in account's SID sorts before S-1-5-21-1-...
    EXPECT_EQ(result.userItems.back().name, rootSid_ < kNoAccountSid ? "old.lnk" : "run.cmd");

    // The shortcut was resolved without interface, search or tracking.
    const WinApi::DWORD flags = WinApi::Shell::LastResolveFlags();
    EXPECT_EQ(flags & (WinApi::SLR_NO_UI | WinApi::SLR_NOSEARCH | WinApi::SLR_NOTRACK),
              WinApi::SLR_NO_UI | WinApi::SLR_NOSEARCH | WinApi::SLR_NOTRACK);
}

TEST_F(StartupFolders, ShortcutErrorsLeaveTheOutputsUntouched) {
    const std::u16string link = TestUtil::WinPath(state_ / "a.lnk");
    state_.Write("a.lnk", TestUtil::BuildLink({u"C:\\a.exe", u"About a", u"", u"", true}));
    // Each case makes one step of shortcut resolution fail with E_FAIL, keyed by interface name or
    // by link path, and expects that step's message.
    struct Case {
        const char* function;
        const char* key;
        const char* message;
    };
    const std::string path = Utf8(link);
    const Case cases[] = {
        {"CoCreateInstance", "", "Failed to create CLSID_ShellLink interface."},
        {"ShellLink::QueryInterface", "IPersistFile",
         "Failed to create IID_IPersistFile instance."},
        {"IPersistFile::Load", path.c_str(), "Failed to load link file."},
        {"IShellLinkW::Resolve", path.c_str(), "Failed to resolve link file."},
        {"IShellLinkW::GetPath", path.c_str(), "Failed to get target path."},
        {"IShellLinkW::GetDescription", path.c_str(), "Failed to get description."},
    };
    for (const auto& c : cases) {
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, 0x80004005u);
        // The outputs are seeded so the check can show that ResolveShellLink writes neither of
        // them when any step fails.
        std::u16string target = u"kept";
        std::u16string description = u"kept";
        EXPECT_EQ(TestUtil::ErrorOf([&] { ResolveShellLink(link, target, description); }),
                  c.message);
        EXPECT_EQ(target, u"kept") << c.function;
        EXPECT_EQ(description, u"kept") << c.function;
    }
    WinApi::Faults::Clear();
    std::u16string target;
    std::u16string description;
    // With the faults cleared, the same link yields its target and description.
    ResolveShellLink(link, target, description);
    EXPECT_EQ(target, u"C:\\a.exe");
    EXPECT_EQ(description, u"About a");
}

}  // namespace
