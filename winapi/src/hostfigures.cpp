// Host figures over the Linux host: names, time zone, clocks, CPU times, memory, processor.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "hostsource.h"
#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"
#include "wmi_engine.h"

namespace WinApi {

namespace HostSource {

namespace {

// What host.json holds: an empty hostName means none, an offset of 0 adds nothing, and an unset
// tickCount lets the boot clock count.
struct HostState {
    std::string hostName;
    std::uint64_t tickOffset = 0;
    std::optional<std::uint64_t> tickCount;
};

// A negative offset becomes 0 and a negative tickCount stays unset; a parse or type error, or a
// document that is not an object, yields the default state. For {"tickCount": 5000,
// "tickCountOffset": 100} TickCount returns 5100 whatever the boot clock says.
HostState ParseState(const std::string& text) {
    HostState state;
    try {
        Poco::JSON::Parser parser;
        auto object = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        if (!object) return {};
        state.hostName = object->optValue<std::string>("hostName", "");
        const auto offset = object->optValue<Poco::Int64>("tickCountOffset", 0);
        state.tickOffset = offset > 0 ? static_cast<std::uint64_t>(offset) : 0;
        if (object->has("tickCount")) {
            const auto count = object->getValue<Poco::Int64>("tickCount");
            if (count >= 0) state.tickCount = static_cast<std::uint64_t>(count);
        }
    } catch (...) {
        // A malformed file sets nothing.
        return {};
    }
    return state;
}

// host.json, parsed again when it changes.
HostState ReadState() {
    static auto* file = new StateFile<HostState>("host.json", ParseState);  // outlives threads
    return *file->Get();
}

}  // namespace

std::string HostName() {
    const HostState state = ReadState();
    if (!state.hostName.empty()) return state.hostName;
    char host[256] = {};
    // The size passed leaves the last byte of the zeroed buffer untouched, so the name stays
    // terminated even when gethostname truncates; a failure gives an empty name.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::string ComputerName() {
    // After trimming, "build-host.lan" becomes "BUILD-HOST": the part before the first dot, or the
    // whole name without one, is cut to MAX_COMPUTERNAME_LENGTH and then upper-cased byte by byte.
    std::string name = Wmi::Trim(HostName());
    name = name.substr(0, name.find('.'));
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::uint64_t TickCount(std::uint64_t bootClockMs) {
    const HostState state = ReadState();
    // tickCount replaces the boot clock rather than adding to it; the offset is added in both
    // cases.
    return state.tickCount.value_or(bootClockMs) + state.tickOffset;
}

}  // namespace HostSource

namespace {

// Splits a 64-bit count of 100-ns units into the low and high halves of a FILETIME.
FILETIME ToFileTime(std::uint64_t ticks) {
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Converts to UTF-16 and keeps at most 31 units so the 32-unit field is always terminated; a null
// name gives an empty field.
void CopyName(const char* from, WCHAR (&to)[32]) {
    const std::u16string wide = Utf8To16(from == nullptr ? "" : from);
    const std::size_t n = std::min<std::size_t>(wide.size(), 31);
    std::copy_n(wide.begin(), n, to);
    to[n] = 0;
}

bool IsLeap(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1601-01-01 to the date.
std::uint64_t DaysSince1601(unsigned year, unsigned month, unsigned day) {
    static const unsigned kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const std::uint64_t y = year - 1601;
    // The leap days among the y whole years come to y/4 - y/100 + y/400 because 1601 follows a
    // year divisible by 400. For 1970-01-01, y = 369 and 134685 + 92 - 3 = 134774 days. The month
    // must be 1 to 12 to index kBefore.
    std::uint64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    days += kBefore[month - 1] + (month > 2 && IsLeap(year) ? 1 : 0);
    return days + day - 1;
}

std::optional<std::uint64_t> FirstNumber(std::string_view text) {
    // Skips to the first digit and parses the run of digits there: "2/345 6789" gives 2. No digit,
    // or a value too large for 64 bits, gives nullopt.
    const auto start = text.find_first_of("0123456789");
    if (start == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    return value;
}

DWORD CountProcesses() {
    // Counts the entries of the proc directory, as Wmi::SourcePath maps it, whose names are all
    // digits, that is process ids; an unreadable directory counts 0.
    DIR* dir = ::opendir(Wmi::SourcePath("/proc").c_str());
    if (dir == nullptr) return 0;
    DWORD count = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (*name != 0 && std::all_of(name, name + std::strlen(name),
                                      [](char c) { return c >= '0' && c <= '9'; })) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// The highest CommitTotal any GetPerformanceInfo call in this process has seen, shared across
// threads; it starts at 0, so the first reading becomes the first peak.
std::atomic<std::uint64_t> commitPeakPages{0};

}  // namespace

BOOL GetComputerNameW(LPWSTR lpBuffer, DWORD* nSize) {
    if (nSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Faults::Fail("GetComputerNameW")) return FALSE;
    const std::u16string name = Utf8To16(HostSource::ComputerName());
    const auto needed = static_cast<DWORD>(name.size() + 1);
    // For "BUILD-HOST" 11 units are needed: with no buffer or a smaller *nSize, *nSize becomes 11
    // and the call fails; on success *nSize is 10, the count without the terminator.
    if (lpBuffer == nullptr || *nSize < needed) {
        *nSize = needed;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::copy(name.begin(), name.end(), lpBuffer);
    lpBuffer[name.size()] = 0;
    *nSize = static_cast<DWORD>(name.size());
    return TRUE;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    if (Faults::Fail("GetTimeZoneInformation")) return TIME_ZONE_ID_INVALID;
    // tzset and its globals are process-wide.
    static std::mutex mutex;
    // Serialises the tzset and the reads of timezone, tzname and daylight among callers of this
    // function.
    std::lock_guard lock(mutex);
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::memset(info, 0, sizeof(*info));
    // timezone is seconds west of UTC, the same sign as Windows' bias: a zone at UTC+1 has
    // timezone -3600 and Bias -60. StandardBias stays 0 from the memset.
    info->Bias = static_cast<LONG>(::timezone / 60);
    CopyName(::tzname[0], info->StandardName);
    CopyName(::daylight ? ::tzname[1] : ::tzname[0], info->DaylightName);
    // Without daylight saving both names are the standard one and DaylightBias stays 0.
    if (!::daylight) return TIME_ZONE_ID_UNKNOWN;
    // In daylight time tm_gmtoff gives the actual offset: UTC+1 with summer time at UTC+2 has
    // tm_gmtoff 7200, so -120 - (-60) = -60. In standard time -60 is used.
    info->DaylightBias =
        local.tm_isdst > 0 ? static_cast<LONG>(-local.tm_gmtoff / 60) - info->Bias : -60;
    return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

ULONGLONG GetTickCount64() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return HostSource::TickCount(ms);
}

DWORD GetTickCount() {
    // Keeps the low 32 bits, so it wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

namespace {

// tm_wday counts from Sunday = 0 as wDayOfWeek does; a leap second's tm_sec of 60 is held at 59,
// the highest second SystemTimeToFileTime accepts.
void FillSystemTime(const std::tm& tm, long milliseconds, SYSTEMTIME* st) {
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(std::min(tm.tm_sec, 59));
    st->wMilliseconds = static_cast<WORD>(milliseconds);
}

std::mutex localClockMutex;
// When set, GetLocalTime reads this instead of the system clock; it is empty by default and
// guarded by localClockMutex.
std::function<std::chrono::system_clock::time_point()> localClock;

}  // namespace

void GetSystemTime(SYSTEMTIME* st) {
    if (st == nullptr) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    // Milliseconds are the nanoseconds truncated: 250999999 ns gives 250.
    FillSystemTime(utc, now.tv_nsec / 1000000, st);
}

// Passing an empty function returns GetLocalTime to the system clock.
void SetLocalTimeClock(std::function<std::chrono::system_clock::time_point()> now) {
    std::lock_guard lock(localClockMutex);
    localClock = std::move(now);
}

void GetLocalTime(SYSTEMTIME* st) {
    if (st == nullptr) return;
    std::chrono::system_clock::time_point now;
    {
        std::lock_guard lock(localClockMutex);
        // The clock is called under the lock, so a concurrent SetLocalTimeClock cannot replace it
        // mid-call.
        now = localClock ? localClock() : std::chrono::system_clock::now();
    }
    const auto since = now.time_since_epoch();
    // Flooring keeps the millisecond part between 0 and 999 before the epoch too: -0.25 s splits
    // into -1 s and 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    ::localtime_r(&whole, &local);
    FillSystemTime(
        local,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count()),
        st);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Fields outside a SYSTEMTIME's ranges fail with ERROR_INVALID_PARAMETER, 29 February of a
    // non-leap year included; wDayOfWeek is not checked.
    if (st == nullptr || ft == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > kDays[st->wMonth - 1] + (st->wMonth == 2 && IsLeap(st->wYear) ? 1 : 0) ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // 1970-01-01 00:00:00.000 is 134774 days, 11644473600 seconds, giving 116444736000000000 units
    // of 100 ns.
    const std::uint64_t seconds = DaysSince1601(st->wYear, st->wMonth, st->wDay) * 86400u +
                                  st->wHour * 3600u + st->wMinute * 60u + st->wSecond;
    *ft = ToFileTime(seconds * 10000000u + st->wMilliseconds * 10000u);
    return TRUE;
}

BOOL GetSystemTimes(FILETIME* lpIdleTime, FILETIME* lpKernelTime, FILETIME* lpUserTime) {
    if (Faults::Fail("GetSystemTimes")) return FALSE;
    const auto text = Wmi::ReadSource("/proc/stat", 1 << 20);
    if (!text) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    unsigned long long v[8] = {};
    // The first line sums all CPUs as user, nice, system, idle, iowait, irq, softirq and steal, in
    // clock ticks; fewer than seven parsed fields give ERROR_INVALID_DATA.
    if (!text->starts_with("cpu ") ||
        std::sscanf(text->c_str() + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) < 7) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    // Divides before multiplying to keep the products small, and converts the remainder on its own
    // so no tick is lost: with hz 100, 250 ticks give 2 * 10000000 + 50 * 10000000 / 100 =
    // 25000000, 2.5 s.
    const auto toTicks = [hz](unsigned long long t) {
        return static_cast<std::uint64_t>(t) / static_cast<std::uint64_t>(hz) * 10000000u +
               static_cast<std::uint64_t>(t) % static_cast<std::uint64_t>(hz) * 10000000u /
                   static_cast<std::uint64_t>(hz);
    };
    const unsigned long long idle = v[3] + v[4];
    // Idle is idle plus iowait, and kernel time includes that idle time, as Windows reports it;
    // steal is counted nowhere.
    const unsigned long long kernel = v[2] + v[5] + v[6] + idle;
    const unsigned long long user = v[0] + v[1];
    if (lpIdleTime != nullptr) *lpIdleTime = ToFileTime(toTicks(idle));
    if (lpKernelTime != nullptr) *lpKernelTime = ToFileTime(toTicks(kernel));
    if (lpUserTime != nullptr) *lpUserTime = ToFileTime(toTicks(user));
    return TRUE;
}

BOOL GetPerformanceInfo(PERFORMANCE_INFORMATION* info, DWORD cb) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (cb < sizeof(PERFORMANCE_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (Faults::Fail("GetPerformanceInfo")) return FALSE;
    const auto total = Wmi::MemInfoKb("MemTotal");
    if (!total) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    // Meminfo figures are in kB: with 4096-byte pages kbPerPage is 4, so MemTotal 16384000 kB is
    // 4096000 pages. Pages below 1 kB count as 1 kB each.
    const std::uint64_t kbPerPage =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(pageSize) / 1024);
    auto pages = [&](std::string_view key) -> std::uint64_t {
        return Wmi::MemInfoKb(key).value_or(0) / kbPerPage;
    };
    std::memset(info, 0, sizeof(*info));
    info->cb = sizeof(*info);
    info->PageSize = static_cast<SIZE_T>(pageSize);
    info->PhysicalTotal = *total / kbPerPage;
    const auto available = Wmi::MemInfoKb("MemAvailable");
    // MemAvailable is preferred, MemFree used without it; any other key that is missing counts 0.
    info->PhysicalAvailable = available ? *available / kbPerPage : pages("MemFree");
    info->SystemCache = pages("Cached") + pages("Buffers");
    info->CommitTotal = pages("Committed_AS");
    info->CommitLimit = info->PhysicalTotal + pages("SwapTotal");
    std::uint64_t peak = commitPeakPages.load();
    // Raises the shared peak only while this reading exceeds it; a failed exchange reloads peak
    // and tries again, so concurrent callers keep the highest.
    while (info->CommitTotal > peak &&
           !commitPeakPages.compare_exchange_weak(peak, info->CommitTotal)) {
    }
    info->CommitPeak = std::max<std::uint64_t>(peak, info->CommitTotal);
    info->KernelPaged = pages("SReclaimable");
    info->KernelNonpaged = pages("SUnreclaim");
    info->KernelTotal = info->KernelPaged + info->KernelNonpaged;
    // The first number of file-nr, capped at the DWORD maximum; the field stays 0 when the file
    // cannot be read.
    if (const auto files = Wmi::ReadSource("/proc/sys/fs/file-nr", 256)) {
        info->HandleCount = static_cast<DWORD>(
            std::min<std::uint64_t>(FirstNumber(*files).value_or(0), 0xFFFFFFFFu));
    }
    if (const auto load = Wmi::ReadSource("/proc/loadavg", 256)) {
        const auto slash = load->find('/');
        if (slash != std::string::npos) {
            // Takes the total after the slash of /proc/loadavg's fourth field: "0.00 0.01 0.05
            // 2/345 6789" gives 345.
            info->ThreadCount = static_cast<DWORD>(std::min<std::uint64_t>(
                FirstNumber(std::string_view(*load).substr(slash + 1)).value_or(0), 0xFFFFFFFFu));
        }
    }
    info->ProcessCount = CountProcesses();
    return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* si) {
    if (si == nullptr) return;
    std::memset(si, 0, sizeof(*si));
    utsname names{};
    // An unrecognised machine name or a failing uname leaves PROCESSOR_ARCHITECTURE_UNKNOWN and
    // type 0; "aarch64" is tested before the "arm" prefix, and the four-character i?86 test takes
    // i386 to i686.
    const std::string machine = ::uname(&names) == 0 ? names.machine : "";
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    if (machine == "x86_64") {
        si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
        si->dwProcessorType = 8664;
    } else if (machine == "aarch64") {
        si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
    } else if (machine.size() == 4 && machine[0] == 'i' && machine.ends_with("86")) {
        si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
        si->dwProcessorType = 586;
    } else if (machine.starts_with("arm")) {
        si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    si->dwPageSize = static_cast<DWORD>(pageSize > 0 ? pageSize : 4096);
    // Fixed values, not read from the host.
    si->dwAllocationGranularity = 65536;
    si->lpMinimumApplicationAddress =
        reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(0x10000));
    si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(
        static_cast<std::uintptr_t>(sizeof(void*) == 8 ? 0x7FFFFFFEFFFFull : 0x7FFEFFFFull));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    si->dwNumberOfProcessors = static_cast<DWORD>(online > 0 ? online : 1);
    // With 6 processors the mask is (1 << 6) - 1 = 0x3F; from as many processors as the mask has
    // bits, all bits are set, since a shift by the full width is undefined.
    si->dwActiveProcessorMask = si->dwNumberOfProcessors >= sizeof(ULONG_PTR) * 8
                                    ? ~ULONG_PTR{0}
                                    : (ULONG_PTR{1} << si->dwNumberOfProcessors) - 1;
    const auto cpus = Wmi::CpuInfo();
    if (!cpus.empty()) {
        auto number = [&](std::string_view key) {
            const auto text = Wmi::CpuInfoValue(cpus.front(), key);
            return text ? FirstNumber(*text).value_or(0) : 0;
        };
        si->wProcessorLevel = static_cast<WORD>(number("cpu family"));
        // Only the first CPU is read: model 158 with stepping 10 gives revision 0x9E0A, and a
        // missing key counts 0.
        si->wProcessorRevision =
            static_cast<WORD>(((number("model") & 0xFF) << 8) | (number("stepping") & 0xFF));
    }
}

}  // namespace WinApi
