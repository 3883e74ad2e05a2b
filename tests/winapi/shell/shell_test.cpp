/*
 * Tests the shell emulation: the common startup folder path and its host directory, and shell link
 * objects created through COM. Each link is loaded from bytes built by TestUtil::BuildLink, then
 * queried for its path and description, resolved, and fed damaged input. The fixture initialises
 * COM for each test and clears injected faults before uninitialising it. Each Load writes the
 * bytes to the same x.lnk in a temporary directory, creates a fresh link object and loads it
 * through its IPersistFile. It then either hands the link to the caller, who must Release it, or
 * releases it itself.
 */
#include "winapi/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/winapi/testutil/linkbuilder.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/sysinfo.h"

using namespace WinApi;

namespace {

class ShellLinks : public ::testing::Test {
protected:
    // ASSERT_GE against 0 accepts any success HRESULT, including S_FALSE.
    void SetUp() override { ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0); }
    void TearDown() override {
        Faults::Clear();
        CoUninitialize();
    }

    // Loads a link file written from bytes; the result of Load.
    HRESULT Load(const std::string& bytes, IShellLinkW** out = nullptr) {
        state_.Write("x.lnk", bytes);
        IShellLinkW* link = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)),
                  S_OK);
        IPersistFile* file = nullptr;
        EXPECT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
        const HRESULT hr = file->Load(TestUtil::WinPath(state_ / "x.lnk").c_str(), STGM_READ);
        file->Release();
        if (out != nullptr)
            *out = link;
        else
            link->Release();
        return hr;
    }

    // The buffer always holds MAX_PATH characters, and a smaller capacity tests truncation. The
    // result runs to the first NUL, so a call that writes nothing yields an empty string.
    std::u16string Path(IShellLinkW* link, DWORD flags, int capacity = MAX_PATH) {
        WCHAR buffer[MAX_PATH] = {};
        EXPECT_GE(link->GetPath(buffer, capacity, nullptr, flags), 0);
        return buffer;
    }

    TestUtil::TempDir state_{true};
};

TEST_F(ShellLinks, CommonStartupFolderLiesInsideTheWindowsDirectory) {
    WCHAR path[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_STARTUP, nullptr, 0, path), S_OK);
    WCHAR windows[MAX_PATH] = {};
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    EXPECT_EQ(std::u16string(path),
              std::u16string(windows, length) +
                  u"\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp");
    EXPECT_TRUE(std::filesystem::is_directory(
        WindowsDirectoryHostPath() + "/ProgramData/Microsoft/Windows/Start Menu/Programs/StartUp"));

    // 0x1A is not a folder this emulation serves, so it is refused with E_INVALIDARG.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x1A, nullptr, 0, path), E_INVALIDARG);
    // The key "24" is CSIDL_COMMON_STARTUP (0x18) in decimal, and 0x80004005 is E_FAIL.
    Faults::Inject("SHGetFolderPathW", "24", 0x80004005u);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_STARTUP, nullptr, 0, path), E_FAIL);
}

TEST_F(ShellLinks, LinkGivesItsTargetAndDescription) {
    struct Case {
        const char* what;
        TestUtil::LinkSpec spec;
        std::u16string raw;
    };
    // A relative-only path is resolved against the directory that holds the link file.
    const std::u16string dir = TestUtil::WinPath(state_.path());
    const Case cases[] = {
        {"link info", {u"C:\\tools\\app.exe", u"The app", u"", u"", true}, u"C:\\tools\\app.exe"},
        {"no id list", {u"C:\\a.exe", u"", u"", u"", false}, u"C:\\a.exe"},
        {"environment block",
         {u"", u"", u"", u"%QEL_SHELL_TEST%\\b.exe", true},
         u"%QEL_SHELL_TEST%\\b.exe"},
        {"relative path only", {u"", u"", u"..\\c.exe", u"", true}, dir + u"\\..\\c.exe"},
    };
    ::setenv("QEL_SHELL_TEST", "C:\\expanded", 1);
    for (const auto& c : cases) {
        IShellLinkW* link = nullptr;
        ASSERT_EQ(Load(TestUtil::BuildLink(c.spec), &link), S_OK) << c.what;
        EXPECT_EQ(Path(link, SLGP_RAWPATH), c.raw) << c.what;
        // text starts with 'x', so an empty description only matches if the call writes an empty
        // string.
        WCHAR text[MAX_PATH] = {u'x'};
        EXPECT_EQ(link->GetDescription(text, MAX_PATH), S_OK);
        EXPECT_EQ(std::u16string(text), c.spec.description) << c.what;
        link->Release();
    }
    IShellLinkW* link = nullptr;
    ASSERT_EQ(Load(TestUtil::BuildLink(cases[2].spec), &link), S_OK);
    // Without SLGP_RAWPATH, the environment variable is expanded.
    EXPECT_EQ(Path(link, 0), u"C:\\expanded\\b.exe");
    // A capacity of 4 leaves room for three characters and the terminator.
    EXPECT_EQ(Path(link, SLGP_RAWPATH, 4), u"%QE");
    link->Release();
    ::unsetenv("QEL_SHELL_TEST");
}

TEST_F(ShellLinks, ResolveKeepsAMissingTargetWithoutSearching) {
    state_.Write("present.exe", "x");
    const std::u16string present = TestUtil::WinPath(state_ / "present.exe");
    IShellLinkW* link = nullptr;
    ASSERT_EQ(Load(TestUtil::BuildLink({present, u"", u"", u"", true}), &link), S_OK);
    // LastResolveFlags reports the flags that the last Resolve received.
    EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI | SLR_NOSEARCH), S_OK);
    EXPECT_EQ(WinApi::Shell::LastResolveFlags(), SLR_NO_UI | SLR_NOSEARCH);
    link->Release();

    const std::u16string gone = TestUtil::WinPath(state_ / "gone.exe");
    ASSERT_EQ(Load(TestUtil::BuildLink({gone, u"", u"", u"", true}), &link), S_OK);
    // A missing target gives S_FALSE and leaves the stored path unchanged.
    EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI), S_FALSE);
    EXPECT_EQ(Path(link, SLGP_RAWPATH), gone);
    link->Release();
}

TEST_F(ShellLinks, DamagedLinksAreRefusedWithoutReadingPastTheirBytes) {
    const std::string full = TestUtil::BuildLink(
        {u"C:\\tools\\app.exe", u"Description", u"rel.exe", u"%X%\\e.exe", true});
    ASSERT_EQ(Load(full), S_OK);
    // Every truncation either loads (the extra data is optional) or is refused; the
    // sanitizers see any read beyond the bytes.
    for (std::size_t size = 0; size < full.size(); ++size) {
        // Size 0 writes an empty file.
        const HRESULT hr = Load(full.substr(0, size));
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << size;
        // 76 bytes is the fixed link header, so no shorter prefix may load.
        if (size < 76) {
            EXPECT_EQ(hr, E_FAIL) << size;
        }
    }

    // LinkInfo offsets that point outside the block, and texts without a terminator.
    std::string bad = TestUtil::BuildLink({u"C:\\a.exe", u"", u"", u"", false});
    // The LinkInfo block starts right after the 76-byte header.
    const std::size_t info = 76;
    bad[info + 16] = '\x7F';  // local base path offset
    bad[info + 28] = '\x7F';  // its wide form
    IShellLinkW* link = nullptr;
    ASSERT_EQ(Load(bad, &link), S_OK);
    // Load succeeds, but the out-of-range offsets yield no path.
    EXPECT_EQ(Path(link, SLGP_RAWPATH), u"");
    link->Release();

    std::string unterminated = TestUtil::BuildLink({u"C:\\a.exe", u"", u"", u"", false});
    // 0x24 + 0x14 + 9 = 65 bytes; dropping the last byte leaves 64.
    const std::uint32_t infoSize = 0x24 + 0x14 + 9;  // header, volume, "C:\a.exe" and NUL
    unterminated.resize(info + infoSize - 1);        // cut the NUL of the ANSI path
    // The block's size byte becomes 64, and 0x1C in its header-size field means no wide offsets
    // follow. Only the unterminated ANSI path is left to read.
    unterminated[info] = static_cast<char>(infoSize - 1);
    unterminated[info + 4] = 0x1C;  // no wide offsets
    unterminated += std::string(4, '\0');
    ASSERT_EQ(Load(unterminated, &link), S_OK);
    // A path without its NUL yields no path.
    EXPECT_EQ(Path(link, SLGP_RAWPATH), u"");
    link->Release();

    std::string wrongClass = full;
    // Changing byte 4 of an otherwise valid link makes Load refuse it outright.
    wrongClass[4] = 2;
    EXPECT_EQ(Load(wrongClass), E_FAIL);
}

TEST_F(ShellLinks, LoadReportsMissingFilesAndInjectedFaults) {
    IShellLinkW* link = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link)),
              S_OK);
    IPersistFile* file = nullptr;
    ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
    const std::u16string missing = TestUtil::WinPath(state_ / "none.lnk");
    // 0x80070002 is the HRESULT form of ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(file->Load(missing.c_str(), STGM_READ), static_cast<HRESULT>(0x80070002u));
    // After the failed Load the object holds no link, so Resolve fails.
    EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI), E_FAIL);  // nothing loaded

    // The fault, keyed by interface name, makes QueryInterface fail with E_NOINTERFACE
    // (0x80004002) and null its output. The interface obtained earlier stays usable and is still
    // released.
    Faults::Inject("ShellLink::QueryInterface", "IPersistFile", 0x80004002u);
    IPersistFile* second = nullptr;
    EXPECT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&second)),
              E_NOINTERFACE);
    EXPECT_EQ(second, nullptr);
    file->Release();
    link->Release();
}

}  // namespace
