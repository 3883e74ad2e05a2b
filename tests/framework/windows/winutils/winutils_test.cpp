/*
 * Tests UTF-8/UTF-16 conversion, the SID text and account helpers, BuildUserInfo, and
 * environment-string expansion through the WinApi layer. WinApi::Faults::Inject makes a named call
 * fail with a given code, and Faults::Clear removes the fault again. ErrorOf turns a thrown
 * exception into its message text, so failures are checked by exact message.
 */
#include "framework/windows/winutils/winutils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/sysinfo.h"

using namespace Framework::WinUtils;

namespace {

using TestUtil::ErrorOf;

// Callers pass only SID text that SidFromText accepts, because its result is dereferenced without
// a check.
std::vector<WinApi::BYTE> Sid(const std::string& text) {
    return *WinApi::SidFromText(text);
}

}  // namespace

TEST(TextConversion, RoundTripsKeepEveryUnit) {
    EXPECT_EQ(Utf8ToWide(""), u"");
    EXPECT_EQ(WideToUtf8(u""), "");
    // The explicit length of 3 keeps the embedded NUL, so the conversions must carry it through
    // rather than stop at it.
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(Utf8ToWide(withNul), std::u16string(u"a\0b", 3));
    EXPECT_EQ(WideToUtf8(std::u16string(u"a\0b", 3)), withNul);
    std::string many;
    // Odd i adds a two-byte form and even i a three-byte form, and each becomes one UTF-16 unit,
    // so the loop yields 300 units.
    for (int i = 0; i < 300; ++i)
        many += (i % 2 != 0) ? "\xC3\xA9" : "\xE6\x97\xA5";  // two- and three-byte forms
    many += "\xF0\x9F\x98\x80";                              // and a surrogate pair
    const std::u16string wide = Utf8ToWide(many);
    // 300 units from the loop plus 2 for the surrogate pair gives 302.
    EXPECT_EQ(wide.size(), 302u);
    EXPECT_EQ(WideToUtf8(wide), many);
    // Malformed input is substituted, never refused.
    EXPECT_EQ(Utf8ToWide("a\xFF"), u"a\xFFFD");
}

TEST(SidHelpers, TextFormsAndErrors) {
    // A null SID gives empty text instead of an error.
    EXPECT_EQ(SidToString(nullptr), u"");
    auto system = Sid("S-1-5-18");
    EXPECT_EQ(SidToString(system.data()), u"S-1-5-18");

    SidHolder holder;
    StringToSid(u"S-1-5-32-544", holder);
    ASSERT_NE(holder.get(), nullptr);
    EXPECT_EQ(SidToString(holder.get()), u"S-1-5-32-544");
    EXPECT_EQ(ErrorOf([&] { StringToSid(u"not a sid", holder); }),
              "Failed to convert string to SID. Code: 1337");
    // The failed conversion also resets the holder, so no earlier SID survives it.
    EXPECT_EQ(holder.get(), nullptr);

    // The fault hits only the conversion of this SID, and the thrown message carries the injected
    // code 8.
    WinApi::Faults::Inject("ConvertSidToStringSidW", "S-1-5-18", WinApi::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ErrorOf([&] { SidToString(system.data()); }),
              "Failed to conver SID to string. Code: 8");
    // Cleared here so the fault does not reach later tests.
    WinApi::Faults::Clear();
}

TEST(SidHelpers, UserInfoKeepsWhatTheLookupsDeliver) {
    auto system = Sid("S-1-5-18");
    const auto full = UserInfoToUtf8(BuildUserInfo(system.data()));
    EXPECT_EQ(full.userName, "SYSTEM");
    EXPECT_EQ(full.domain, "NT AUTHORITY");
    EXPECT_EQ(full.sid, "S-1-5-18");

    // An account that no longer exists keeps its SID text.
    const std::string goneText = WinApi::SidTextForUid(3999990000u);
    auto gone = Sid(goneText);
    std::u16string domain, user;
    EXPECT_EQ(ErrorOf([&] { SidToAccountName(gone.data(), domain, user); }),
              "Failed to fetch process owner. Failed to fetch token user SID to name. Code: 1332");
    const auto partial = UserInfoToUtf8(BuildUserInfo(gone.data()));
    EXPECT_EQ(partial.sid, goneText);
    EXPECT_EQ(partial.userName, "");
    EXPECT_EQ(partial.domain, "");

    // A SID that cannot be converted at all yields three empty fields.
    std::vector<WinApi::BYTE> broken{9, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    const auto empty = UserInfoToUtf8(BuildUserInfo(broken.data()));
    EXPECT_EQ(empty, Framework::Platfrom::UserInfo{});
}

TEST(EnvironmentExpansion, SizesAndSubstitution) {
    TestUtil::TempDir state(true);
    const std::u16string noPercent(40000, u'x');
    // 40000 units is above the 32767-unit input limit, yet text without '%' comes back unchanged.
    EXPECT_EQ(ExpandEnvironmentString(noPercent), noPercent);  // no system call, no size limit

    WinApi::WCHAR windows[1024];
    const auto n = WinApi::GetWindowsDirectoryW(windows, 1024);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(ExpandEnvironmentString(u"%SystemRoot%\\x.exe"),
              std::u16string(windows, n) + u"\\x.exe");
    // A variable that is not defined is left in the text as written.
    EXPECT_EQ(ExpandEnvironmentString(u"%QEL_NO_SUCH_VARIABLE%\\x"), u"%QEL_NO_SUCH_VARIABLE%\\x");

    // 32767 units is the most the input check lets through, while one more unit, at the next
    // check, is refused.
    std::u16string longest(32767, u'y');
    longest[0] = u'%';
    // Past the input check, such a text still needs more than the largest buffer.
    EXPECT_EQ(ErrorOf([&] { ExpandEnvironmentString(longest); }), "Output string size is too big.");
    EXPECT_EQ(ErrorOf([&] { ExpandEnvironmentString(longest + u"y"); }),
              "Input string size is too big.");

    // The buffer grows in steps of 1024 units up to 31749, terminator included.
    ::setenv("QEL_BIG_VALUE", std::string(15874, 'v').c_str(), 1);
    EXPECT_EQ(ExpandEnvironmentString(u"%QEL_BIG_VALUE%%QEL_BIG_VALUE%").size(), 31748u);
    EXPECT_EQ(ErrorOf([&] { ExpandEnvironmentString(u"%QEL_BIG_VALUE%%QEL_BIG_VALUE%z"); }),
              "Output string size is too big.");
    ::unsetenv("QEL_BIG_VALUE");
}
