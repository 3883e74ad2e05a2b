/*
 * Tests UTF-8 code page conversion: the size query, buffers that are too small, replacing or
 * refusing invalid input, and rejected arguments.
 */
#include "winapi/stringapi.h"

#include <gtest/gtest.h>

using namespace WinApi;

TEST(CodePages, SizeQueryThenConversion) {
    const char text[] = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e-acute, one astral character
    // 'a' and é take one unit each, the astral character takes a surrogate pair, and the
    // terminator adds one: 5.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 5);  // terminator included
    WCHAR wide[5];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 5), 5);
    EXPECT_EQ(std::u16string(wide), u"a\u00E9\U0001F600");

    char back[16];
    // Four units without a terminator encode to 1 + 2 + 4 = 7 bytes, none of them NUL.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 4, nullptr, 0, nullptr, nullptr), 7);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 4, back, sizeof back, nullptr, nullptr), 7);
    EXPECT_EQ(std::string(back, 7), std::string(text, 7));
}

TEST(CodePages, InvalidInputAndArguments) {
    const char bad[] =
        "a\xFF"
        "b";
    WCHAR wide[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad, 3, wide, 8), 3);
    // Without MB_ERR_INVALID_CHARS, the bad byte becomes U+FFFD and the count stays 3.
    EXPECT_EQ(wide[1], u'\xFFFD');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, 3, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    const WCHAR lone[] = {u'x', 0xD800, u'y'};
    char out[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, sizeof out, nullptr,
                                  nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    BOOL used = FALSE;
    // For UTF-8, a non-null usedDefaultChar pointer is refused as an invalid parameter.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 1, out, sizeof out, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Code page 1252 is not supported.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "x", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
