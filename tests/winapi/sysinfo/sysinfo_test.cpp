/*
 * Tests the Windows directories, environment lookups and %-expansion that the layer builds on the
 * host. SysInfoTest makes a fresh temporary directory, names it in QEL_WINAPI_STATE and unsets the
 * Windows-style variables so the layer's own defaults show; TearDown undoes all of it. Windows()
 * turns a path under that directory into the drive form the calls return. Env and Expand wrap the
 * two lookups with fixed 1024-character buffers.
 */
#include "winapi/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "winapi/faults.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

class SysInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the pattern is kept in a mutable string.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qel-sysinfo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        ::setenv("QEL_WINAPI_STATE", state_.c_str(), 1);
        // Any of these left set by the host would hide the values the layer supplies.
        for (const char* name : kLayerVariables) ::unsetenv(name);
        Faults::Clear();
    }
    void TearDown() override {
        Faults::Clear();
        ::unsetenv("QEL_WINAPI_STATE");
        ::unsetenv("QEL_TEST_Mixed");
        std::filesystem::remove_all(state_);
    }

    // The C:\ form of a path below the state directory.
    std::u16string Windows(const std::string& below) const {
        // For example, a state directory /tmp/qel-sysinfo-ab12cd and 'Windows' give
        // C:\tmp\qel-sysinfo-ab12cd\Windows.
        std::string text = "C:" + (state_ / below).string();
        for (auto& c : text) c = c == '/' ? '\\' : c;
        return Utf8To16(text);
    }

    static constexpr const char* kLayerVariables[] = {"SystemRoot", "windir", "SystemDrive",
                                                      "COMSPEC", "TEMP"};
    std::filesystem::path state_;
};

// A return of 1024 or more means the buffer was too small and yields an empty string, as does a
// missing variable, whose return is 0.
std::u16string Env(const char16_t* name) {
    WCHAR buffer[1024];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
    return std::u16string(buffer, length < 1024 ? length : 0);
}

// The count returned includes the terminator, so one less is the text length.
std::u16string Expand(const char16_t* text) {
    WCHAR buffer[1024];
    const DWORD needed = ExpandEnvironmentStringsW(text, buffer, 1024);
    EXPECT_GT(needed, 0u);
    return std::u16string(buffer, needed - 1);
}

// All three directories lie in the Windows tree under the state directory, and afterwards System32
// and TEMP exist on the host.
TEST_F(SysInfoTest, DirectoriesLiveInTheStateDirectoryInDriveForm) {
    WCHAR buffer[1024];
    UINT length = GetWindowsDirectoryW(buffer, 1024);
    EXPECT_EQ(std::u16string(buffer, length), Windows("Windows"));
    length = GetSystemWindowsDirectoryW(buffer, 1024);
    EXPECT_EQ(std::u16string(buffer, length), Windows("Windows"));
    length = GetSystemDirectoryW(buffer, 1024);
    EXPECT_EQ(std::u16string(buffer, length), Windows("Windows/System32"));
    EXPECT_TRUE(std::filesystem::is_directory(state_ / "Windows" / "System32"));
    EXPECT_TRUE(std::filesystem::is_directory(state_ / "Windows" / "TEMP"));
}

TEST_F(SysInfoTest, TooSmallBuffersReportTheSizeWithTerminator) {
    const std::u16string system = Windows("Windows/System32");
    const auto length = static_cast<UINT>(system.size());
    std::vector<WCHAR> buffer(length + 1, u'#');
    // A null buffer, or one without room for the terminator, returns length + 1, the size needed.
    EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), length + 1);
    EXPECT_EQ(GetSystemDirectoryW(buffer.data(), length), length + 1);
    EXPECT_EQ(buffer[0], u'#') << "nothing is written when it does not fit";
    // On success the count excludes the terminator.
    EXPECT_EQ(GetSystemDirectoryW(buffer.data(), length + 1), length);
    EXPECT_EQ(buffer[length], u'\0');

    ::setenv("QEL_TEST_Mixed", "12345", 1);
    // '12345' needs 6 with the terminator, so a size of 5 returns 6 and a size of 6 succeeds with
    // 5.
    EXPECT_EQ(GetEnvironmentVariableW(u"QEL_TEST_Mixed", buffer.data(), 5), 6u);
    EXPECT_EQ(GetEnvironmentVariableW(u"QEL_TEST_Mixed", buffer.data(), 6), 5u);

    // '%QEL_TEST_Mixed%!' expands to '12345!', 7 with the terminator. ExpandEnvironmentStringsW
    // returns 7 both when 3 is too small and when 7 fits, unlike the calls above.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%QEL_TEST_Mixed%!", buffer.data(), 3), 7u);
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%QEL_TEST_Mixed%!", buffer.data(), 7), 7u);
    EXPECT_EQ(std::u16string(buffer.data()), u"12345!");
}

// Lookups ignore case, so WINDIR and systemdrive find the layer's values.
TEST_F(SysInfoTest, LayerSuppliesWindowsVariablesThatTheProcessLacks) {
    EXPECT_EQ(Env(u"SystemRoot"), Windows("Windows"));
    EXPECT_EQ(Env(u"WINDIR"), Windows("Windows"));
    EXPECT_EQ(Env(u"SystemDrive"), u"C:");
    EXPECT_EQ(Env(u"ComSpec"), Windows("Windows/System32/cmd.exe"));
    EXPECT_EQ(Env(u"TEMP"), Windows("Windows/TEMP"));

    ::setenv("SystemDrive", "D:", 1);
    EXPECT_EQ(Env(u"systemdrive"), u"D:") << "the process environment comes first";
    ::unsetenv("SystemDrive");

    WCHAR buffer[8];
    SetLastError(0);
    // An undefined variable returns 0 and sets ERROR_ENVVAR_NOT_FOUND; the last error is zeroed
    // first so a leftover value cannot pass the check.
    EXPECT_EQ(GetEnvironmentVariableW(u"QEL_TEST_UNDEFINED", buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);

    // An injected fault makes the directory call return 0 with the injected error.
    Faults::Inject("GetSystemDirectoryW", "", ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetSystemDirectoryW(buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Percent signs pair up left to right, and each pair encloses a name; undefined names stay as
// written, percent signs and all, and a lone percent stays too. In '50%% of %QEL_TEST_Mixed%',
// '%%' is an empty name kept as is, so the next pair encloses QEL_TEST_Mixed and expands to 'v'.
TEST_F(SysInfoTest, ExpandsDefinedReferencesAndKeepsTheRest) {
    ::setenv("QEL_TEST_Mixed", "v", 1);
    const struct {
        const char16_t* text;
        std::u16string expected;
    } cases[] = {
        {u"%SystemDrive%\\x", u"C:\\x"},
        {u"%qel_test_mixed%", u"v"},
        {u"a%QEL_TEST_Mixed%%QEL_TEST_Mixed%b", u"avvb"},
        {u"%QEL_TEST_UNDEFINED%", u"%QEL_TEST_UNDEFINED%"},
        {u"%QEL_TEST_UNDEFINED%QEL_TEST_Mixed%", u"%QEL_TEST_UNDEFINED%QEL_TEST_Mixed%"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        // The text between two percent signs is a name even when it holds blanks.
        {u"50% of %QEL_TEST_Mixed%", u"50% of %QEL_TEST_Mixed%"},
        {u"50%% of %QEL_TEST_Mixed%", u"50%% of v"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Expand(c.text), c.expected) << Utf16To8(c.text);
    }
}

}  // namespace
