/*
 * Tests date conversions and system message texts: DATE values to SYSTEMTIME and back, Berlin
 * local time to UTC, and FormatMessageW. The FormatMessageW cases cover allocated and caller
 * buffers, unknown codes, a language with no text and injected faults. LocalZoneTest sets TZ to
 * Europe/Berlin for its tests and afterwards restores the previous value or removes it.
 */
#include "winapi/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "winapi/faults.h"
#include "winapi/formatmessage.h"
#include "winapi/handles.h"

using namespace WinApi;

namespace {

// Year to second only, so milliseconds and day of week stay out of the comparisons.
std::vector<int> Fields(const SYSTEMTIME& st) {
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
}

TEST(VariantTimeTest, DatesConvertBothWaysWithTheFractionRunningForward) {
    struct Case {
        DATE date;
        std::vector<int> fields;
    };
    // Whole days count from 1899-12-30, and the fraction is the time of day running forward even
    // for negative values: −1.25 is day −1, 29 December, plus 0.25 × 24 = 6 hours.
    const Case cases[] = {
        {0.0, {1899, 12, 30, 0, 0, 0}},
        {-1.25, {1899, 12, 29, 6, 0, 0}},
        {46218.5, {2026, 7, 15, 12, 0, 0}},
        {2.0 + 1.0 / 86400.0, {1900, 1, 1, 0, 0, 1}},
        {2958465.99999999, {9999, 12, 31, 23, 59, 59}},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        EXPECT_EQ(Fields(st), c.fields) << c.date;
        DATE back = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
        // The round trip may differ by up to one second.
        EXPECT_NEAR(back, c.date, 1.0 / 86400.0) << c.date;
    }
    SYSTEMTIME st{};
    // Values past either end of the range are rejected; 2958466 is the day after the 9999-12-31
    // case above. NaN and infinity are rejected too.
    for (DATE bad : {-657435.0, 2958466.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(VariantTimeToSystemTime(bad, &st)) << bad;
    // 30 February does not exist, so the reverse conversion fails.
    SYSTEMTIME feb30{2025, 2, 0, 30, 0, 0, 0, 0};
    DATE date = 0;
    EXPECT_FALSE(SystemTimeToVariantTime(&feb30, &date));
}

class LocalZoneTest : public ::testing::Test {
protected:
    // TZ is saved only when set, so TearDown can tell restoring from removing; tzset applies each
    // change.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz, hadTz_ = true;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override {
        if (hadTz_) {
            ::setenv("TZ", saved_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::string saved_;
    bool hadTz_ = false;
};

TEST_F(LocalZoneTest, LocalTimeTakesTheDaylightSavingBiasOfItsOwnDate) {
    struct Case {
        SYSTEMTIME local;
        std::vector<int> utc;
    };
    // Berlin is UTC+2 in July and UTC+1 in January, so noon becomes 10:00 and 11:00, and 00:30 on
    // 1 January falls back into the previous year.
    const Case cases[] = {
        {{2026, 7, 0, 15, 12, 0, 0, 0}, {2026, 7, 15, 10, 0, 0}},
        {{2026, 1, 0, 15, 12, 0, 0, 0}, {2026, 1, 15, 11, 0, 0}},
        {{2026, 1, 0, 1, 0, 30, 0, 0}, {2025, 12, 31, 23, 30, 0}},
    };
    for (const auto& c : cases) {
        SYSTEMTIME utc{};
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &c.local, &utc));
        EXPECT_EQ(Fields(utc), c.utc) << c.local.wMonth;
    }
    SYSTEMTIME bad{2026, 13, 0, 1, 0, 0, 0, 0};
    SYSTEMTIME utc{};
    // Month 13 fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(nullptr, &bad, &utc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(FormatMessageTest, SystemTextsForWin32AndComCodes) {
    // No fixture clears faults for this test, so it clears them itself at both ends.
    Faults::Clear();
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const DWORD language = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
    struct Case {
        DWORD code;
        std::u16string text;  // empty: no text
        DWORD error;
    };
    // The Win32 HRESULT 0x80070002 yields the same text as code 2, and each text keeps its
    // trailing CR LF. An unknown code yields no text and ERROR_MR_MID_NOT_FOUND.
    const Case cases[] = {
        {2, u"The system cannot find the file specified.\r\n", 0},
        {0x80070002u, u"The system cannot find the file specified.\r\n", 0},
        {0x00041303u, u"The task has not yet run.\r\n", 0},
        {0x80004005u, u"Unspecified error\r\n", 0},
        {0x12345678u, u"", ERROR_MR_MID_NOT_FOUND},
    };
    for (const auto& c : cases) {
        WCHAR* text = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives a pointer to a new
        // buffer, freed with LocalFree; the return counts characters without the terminator.
        const DWORD n = FormatMessageW(flags, nullptr, c.code, language,
                                       reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        if (c.text.empty()) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_EQ(n, c.text.size()) << c.code;
        EXPECT_EQ(std::u16string(text, n), c.text);
        LocalFree(text);
    }

    WCHAR small[8];
    // Eight characters cannot hold the text for code 2, so the call fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, small, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    WCHAR buffer[64];
    // A specific language with no text fails with ERROR_RESOURCE_LANG_NOT_FOUND.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, MAKELANGID(0x07, 1), buffer,
                             64, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
    // The fault is keyed to message 2, so the call fails with the injected error.
    Faults::Inject("FormatMessageW", "2", ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buffer, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    Faults::Clear();
}

}  // namespace
