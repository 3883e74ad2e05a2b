/*
 * Converts between SYSTEMTIME, the DATE scale (days since 1899-12-30 as a double, with the time of
 * day as the fraction) and local-to-UTC time. All three public calls pass through a count of
 * seconds or days since 1970-01-01: DaysFromCivil and CivilFromDays map dates to day numbers and
 * back, and FromSeconds splits a second count into SYSTEMTIME fields. ValidSystemTime guards
 * inputs. TzSpecificLocalTimeToSystemTime handles only the process's own zone, using mktime under
 * a lock.
 */
#include "winapi/datetime.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace WinApi {

namespace {

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so February and its leap day come last. Traced for 1970-01-01:
    // y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    // Floors the division for negative years, so era stays correct before year 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: months shifted so March is 0, and (153*m+2)/5 gives the days
    // before each month.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970, month 1, day 1.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days of 4-, 100- and 400-year spans before dividing by 365, giving the year
    // within the 400-year era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Turns the March-based month back to 1..12; January and February then belong to the next
    // civil year, as the next line adds.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// wDayOfWeek is not checked; the year range is SYSTEMTIME's 1601..30827.
bool ValidSystemTime(const SYSTEMTIME& st) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 &&
           st.wDay <= kDays[st.wMonth - 1] + (st.wMonth == 2 && IsLeap(st.wYear) ? 1 : 0) &&
           st.wHour <= 23 && st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
}

void FromSeconds(std::int64_t seconds, WORD milliseconds, SYSTEMTIME& st) {
    // Floor division: -1 second gives days=-1 and rest=86399, that is 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    // 1970-01-01 was a Thursday.
    st.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);
    st.wHour = static_cast<WORD>(rest / 3600);
    st.wMinute = static_cast<WORD>(rest % 3600 / 60);
    st.wSecond = static_cast<WORD>(rest % 60);
    st.wMilliseconds = milliseconds;
}

// 1899-12-30, day 0 of the DATE scale, in days since 1970-01-01.
constexpr std::int64_t kDateEpochDays = -25569;
// 0100-01-01 and 9999-12-31 on the DATE scale.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958466.0;

}  // namespace

INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime) {
    if (lpSystemTime == nullptr || !std::isfinite(vtime) || vtime < kMinDate || vtime >= kMaxDate)
        return FALSE;
    // The whole days count towards 1899-12-30; the fraction is always forward in the day.
    const double whole = std::trunc(vtime);
    // For -1.25 the whole part is -1 (1899-12-29) and the fraction 0.25 is 06:00 of that day, not
    // 18:00 of the day before.
    const double fraction = std::fabs(vtime - whole);
    std::int64_t seconds = (static_cast<std::int64_t>(whole) + kDateEpochDays) * 86400 +
                           std::llround(fraction * 86400.0);
    // Rounding a fraction just below kMaxDate can reach 10000-01-01; clamping keeps the result at
    // 9999-12-31 23:59:59.
    const std::int64_t end = DaysFromCivil(10000, 1, 1) * 86400;
    if (seconds >= end) seconds = end - 1;
    // The fraction is rounded to whole seconds, so milliseconds are always 0.
    FromSeconds(seconds, 0, *lpSystemTime);
    return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime) {
    if (lpSystemTime == nullptr || pvtime == nullptr) return FALSE;
    SYSTEMTIME st = *lpSystemTime;
    if (st.wYear < 100 || st.wYear > 9999) return FALSE;
    // The day check of ValidSystemTime holds for any year; only its year range differs.
    const WORD year = st.wYear;
    st.wYear = static_cast<WORD>(2000 + year % 400);
    if (!ValidSystemTime(st)) return FALSE;
    const std::int64_t days = DaysFromCivil(year, st.wMonth, st.wDay) - kDateEpochDays;
    // Milliseconds are dropped.
    const double time = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
    // Before day 0 the fraction still runs forward in the day.
    *pvtime = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
    return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpLocalTime, SYSTEMTIME* lpUniversalTime) {
    // Only a null zone, meaning the process's current zone, is handled.
    if (lpTimeZoneInformation != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (lpLocalTime == nullptr || lpUniversalTime == nullptr || !ValidSystemTime(*lpLocalTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::tm local{};
    local.tm_year = lpLocalTime->wYear - 1900;
    local.tm_mon = lpLocalTime->wMonth - 1;
    local.tm_mday = lpLocalTime->wDay;
    local.tm_hour = lpLocalTime->wHour;
    local.tm_min = lpLocalTime->wMinute;
    local.tm_sec = lpLocalTime->wSecond;
    // The zone's rules decide whether daylight saving is in force on that date.
    local.tm_isdst = -1;
    std::time_t utc = 0;
    {
        // tzset and the zone globals are process-wide.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        ::tzset();
        // mktime returns -1 for the valid instant 1969-12-31 23:59:59 UTC, so errno decides
        // whether -1 is a failure.
        errno = 0;
        utc = std::mktime(&local);
    }
    if (utc == static_cast<std::time_t>(-1) && errno != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Milliseconds pass through unchanged, since mktime works in whole seconds.
    FromSeconds(static_cast<std::int64_t>(utc), lpLocalTime->wMilliseconds, *lpUniversalTime);
    // A local time near either end of the range can fall outside SYSTEMTIME's years once shifted
    // to UTC.
    if (lpUniversalTime->wYear < 1601 || lpUniversalTime->wYear > 30827) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

}  // namespace WinApi
