#pragma once

// Date conversions: OLE Automation dates and local time to UTC by the zone's rules.

#include "winapi/base.h"
#include "winapi/sysinfo.h"

namespace WinApi {

// Days since 1899-12-30 00:00; the fraction is the time of day, also for negative dates
// (-1.25 is 1899-12-29 06:00).
using DATE = double;

// Rounds to the nearest second. FALSE for a date outside the years 100 to 9999 (or not a
// number).
INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime);
// FALSE for a field out of range or a year outside 100 to 9999; milliseconds are dropped.
INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime);

// Local time of the C library's zone (lpTimeZoneInformation null) to UTC, with the
// daylight-saving bias in force on that date. FALSE with ERROR_INVALID_PARAMETER for a
// field out of range (years 1601 to 30827), ERROR_NOT_SUPPORTED for a given zone.
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpLocalTime, SYSTEMTIME* lpUniversalTime);

}  // namespace WinApi
