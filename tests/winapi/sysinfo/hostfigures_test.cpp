/*
 * Checks the host figures the layer reports against the Linux sources they come from: /proc files,
 * shell commands, the TZ variable and uname. The figures are the computer and host name, tick
 * counts, local and system time, CPU times, memory and process counts, time zone and processor.
 * HostFiguresTest gives every test a fresh temporary directory, state_, whose host.json the layer
 * reads, and clears injected faults before and after. HostJson lets a test change figures partway
 * through. Faults::Inject makes a named call fail with a chosen error, and Wmi::SetSourceRoot
 * points the /proc reads at a prepared directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"
#include "winapi/winsock.h"
#include "winapi/wmi.h"

using namespace WinApi;
using TestUtil::TempDir;

namespace {

// Runs a shell command through the test utility and returns its output, which the tests compare
// directly or parse as numbers.
std::string Shell(const std::string& command) {
    return TestUtil::Run(command);
}

// Joins the two 32-bit halves of a FILETIME into one count of 100-nanosecond intervals; for
// example, high 1 and low 5 give 4294967301.
std::uint64_t Ticks(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Each test gets its own state_ directory and stamp counter, so a host.json from one test never
// reaches another.
class HostFiguresTest : public ::testing::Test {
protected:
    void SetUp() override { Faults::Clear(); }
    void TearDown() override { Faults::Clear(); }
    // host.json is reread when its modification time changes; a new file each time.
    void HostJson(const std::string& text) {
        // Removing first means the write makes a new file rather than rewriting the old one in
        // place.
        std::filesystem::remove(state_ / "host.json");
        state_.Write("host.json", text);
        // The access time is set to now and the modification time to a seconds value that rises by
        // one on each call (1001, 1002, ...). Two writes within the same second therefore still
        // differ and force a reread.
        struct timespec times[2] = {{0, UTIME_NOW}, {++stamp_, 0}};
        ::utimensat(AT_FDCWD, (state_ / "host.json").c_str(), times, 0);
    }
    TempDir state_{true};
    // Seconds used for the next forced modification time; it only grows.
    long stamp_ = 1000;
};

// GetComputerNameW takes the first label of hostName, uppercases it and cuts it to 15 characters.
// A too-small buffer fails with ERROR_BUFFER_OVERFLOW and sets size to the need including the
// terminator; success sets it to the length without the terminator.
TEST_F(HostFiguresTest, ComputerNameFollowsTheOverflowProtocol) {
    HostJson(R"({"hostName": "my-Host.example.org"})");
    WCHAR buffer[32];
    DWORD size = 0;
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    // 'my-Host.example.org' gives 'MY-HOST': 7 characters plus the terminator make 8.
    EXPECT_EQ(size, 8u);
    size = 7;
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    // One short of the terminator still fails and size is rewritten to 8, so the next call passes
    // exactly what is needed.
    EXPECT_EQ(size, 8u);
    EXPECT_TRUE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(std::u16string(buffer), u"MY-HOST");

    HostJson(R"({"hostName": "averyveryverylonghostname"})");
    size = 32;
    ASSERT_TRUE(GetComputerNameW(buffer, &size));
    // 'averyveryverylonghostname' is cut to its first 15 characters.
    EXPECT_EQ(std::u16string(buffer), u"AVERYVERYVERYLO");

    // An injected fault fails the call even though the buffer would fit, and its code becomes the
    // last error.
    Faults::Inject("GetComputerNameW", "", ERROR_NOT_ENOUGH_MEMORY);
    size = 32;
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// gethostname refuses to run before WSAStartup. Without a hostName it returns the machine's own
// name; with one, it returns the name verbatim, blanks and case kept, unlike GetComputerNameW.
TEST_F(HostFiguresTest, HostNameNeedsWinsockAndAFittingBuffer) {
    char name[256];
    EXPECT_EQ(WinApi::gethostname(name, sizeof name), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    ASSERT_EQ(WinApi::gethostname(name, sizeof name), 0);
    // No host.json has been written yet in this test, so the name is the machine's.
    EXPECT_EQ(std::string(name), Shell("hostname"));
    HostJson(R"({"hostName": "  padded  "})");
    ASSERT_EQ(WinApi::gethostname(name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "  padded  ");
    // '  padded  ' is 10 characters and needs 11 with the terminator, so a 10-byte buffer fails
    // with WSAEFAULT.
    EXPECT_EQ(WinApi::gethostname(name, 10), SOCKET_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEFAULT));
    EXPECT_EQ(WSACleanup(), 0);
}

// GetTickCount64 must fall between two /proc/uptime readings taken around it, each given 20 ms of
// slack for the two decimals uptime prints.
TEST_F(HostFiguresTest, TickCountsFollowUptimeAndTheStateOffsetWrapsTheShortOne) {
    const double before = std::stod(Shell("cut -d' ' -f1 /proc/uptime"));
    const ULONGLONG ticks = GetTickCount64();
    const double after = std::stod(Shell("cut -d' ' -f1 /proc/uptime"));
    EXPECT_GE(static_cast<double>(ticks) / 1000.0, before - 0.02);
    EXPECT_LE(static_cast<double>(ticks) / 1000.0, after + 0.02);

    const std::uint64_t offset = 50ull * 24 * 3600 * 1000;  // 50 days: past the 32-bit wrap
    HostJson(R"({"tickCountOffset": )" + std::to_string(offset) + "}");
    const ULONGLONG shifted = GetTickCount64();
    const DWORD wrapped = GetTickCount();
    // The shifted count is the boot count plus the offset, read a moment later, so it lies at or
    // above ticks + offset and less than a minute past it.
    EXPECT_GE(shifted, ticks + offset);
    EXPECT_LT(shifted - offset - ticks, 60000u);
    // The 32-bit count is the low half of the 64-bit one: it wrapped once at 49.7 days.
    EXPECT_LT(static_cast<DWORD>(wrapped - static_cast<DWORD>(shifted)), 60000u);
    // Staying under shifted − 2^32 plus a minute shows the short count has dropped the 2^32 that
    // the offset pushed it past.
    EXPECT_LT(static_cast<ULONGLONG>(wrapped), shifted - (1ull << 32) + 60000u);

    // A fixed count stands still, with the offset on top, until the file changes again.
    HostJson(R"({"tickCount": 3600000, "tickCountOffset": 250})");
    // 3600000 + 250 = 3600250, well below 2^32, so both widths agree.
    EXPECT_EQ(GetTickCount64(), 3600250u);
    EXPECT_EQ(GetTickCount(), 3600250u);
    HostJson(R"({"tickCount": 3660000})");
    // The previous file's offset does not carry over; only the new file's figures count.
    EXPECT_EQ(GetTickCount64(), 3660000u);
    HostJson(R"({"tickCount": "soon"})");  // malformed: the boot clock again
    // With the fixed count and the offset both gone, the count is back within a minute of the
    // first boot reading.
    EXPECT_GE(GetTickCount64(), ticks);
    EXPECT_LT(GetTickCount64() - ticks, 60000u);
}

// SetLocalTimeClock replaces the clock that GetLocalTime reads, and a null clock restores the
// system clock.
TEST_F(HostFiguresTest, LocalTimeFollowsTheSetClockAndReturnsToTheSystemClock) {
    std::tm wanted{};
    wanted.tm_year = 2026 - 1900;
    wanted.tm_mon = 1;
    wanted.tm_mday = 28;
    wanted.tm_hour = 23;
    wanted.tm_min = 59;
    wanted.tm_sec = 58;
    // -1 lets mktime decide whether daylight saving applies; mktime also fills tm_wday, which the
    // expected day of week reuses.
    wanted.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&wanted)) +
                    std::chrono::milliseconds(250);
    SetLocalTimeClock([at] { return at; });
    SYSTEMTIME st{};
    GetLocalTime(&st);
    SetLocalTimeClock(nullptr);
    // SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, milliseconds.
    // memcmp compares them all at once, so the 250 ms added to the time point must land in
    // wMilliseconds.
    const SYSTEMTIME expected{2026, 2, static_cast<WORD>(wanted.tm_wday), 28, 23, 59, 58, 250};
    EXPECT_EQ(std::memcmp(&st, &expected, sizeof st), 0)
        << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":" << st.wMinute
        << ":" << st.wSecond << "." << st.wMilliseconds;

    // With the clock reset, the year and weekday must match the host's local time.
    const std::time_t before = std::time(nullptr);
    GetLocalTime(&st);
    std::tm local{};
    localtime_r(&before, &local);
    EXPECT_EQ(st.wYear, local.tm_year + 1900);
    EXPECT_EQ(st.wDayOfWeek, local.tm_wday);
}

TEST_F(HostFiguresTest, SystemTimeConvertsToFileTime) {
    // std::time reads the coarse clock, which can lag the one the layer reads by a tick.
    auto realSeconds = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<std::int64_t>(ts.tv_sec);
    };
    const std::int64_t before = realSeconds();
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &ft));
    // FILETIME counts 100 ns from 1601. Dividing by 10^7 gives seconds, and subtracting
    // 11644473600, the seconds from 1601 to 1970, gives Unix seconds.
    const auto seconds = static_cast<std::int64_t>(Ticks(ft) / 10000000ull) - 11644473600ll;
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, realSeconds());

    struct Case {
        SYSTEMTIME time;
        std::uint64_t ticks;
    };
    // 1970-01-01 gives 11644473600 × 10^7 = 116444736000000000. The 2024 case is a leap day, and
    // its 789 ms reach the count as 7890000.
    const Case cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2024, 2, 4, 29, 12, 34, 56, 789}, 133536836967890000ull},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
        EXPECT_EQ(Ticks(ft), c.ticks) << c.time.wYear;
    }
    // Each is rejected: 29 February of a non-leap year, month 13, a date before 1601, hour 24 and
    // 1000 milliseconds.
    const SYSTEMTIME invalid[] = {{2023, 2, 0, 29, 0, 0, 0, 0},
                                  {2023, 13, 0, 1, 0, 0, 0, 0},
                                  {1600, 12, 0, 31, 0, 0, 0, 0},
                                  {2023, 1, 0, 1, 24, 0, 0, 0},
                                  {2023, 1, 0, 1, 0, 0, 0, 1000}};
    for (const auto& t : invalid) {
        EXPECT_FALSE(SystemTimeToFileTime(&t, &ft));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(HostFiguresTest, SystemTimesCountIdleInsideKernelTime) {
    auto read = [] {
        std::istringstream line(Shell("head -1 /proc/stat"));
        std::string cpu;
        unsigned long long v[7] = {};
        // The first /proc/stat line is 'cpu' followed by user, nice, system, idle, iowait, irq and
        // softirq, in clock ticks.
        line >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6];
        return std::vector<unsigned long long>(v, v + 7);
    };
    const auto before = read();
    FILETIME idle{}, kernel{}, user{};
    ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
    const auto after = read();
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Converts clock ticks to 100 ns units: at 100 ticks per second, 250 ticks are 2.5 s, or
    // 25000000.
    auto in100ns = [hz](unsigned long long t) { return static_cast<double>(t) / hz * 1e7; };
    const double idleTicks = static_cast<double>(Ticks(idle));
    // Idle is idle plus iowait, bracketed by the readings taken before and after, with one unit of
    // rounding slack.
    EXPECT_GE(idleTicks, in100ns(before[3] + before[4]) - 1);
    EXPECT_LE(idleTicks, in100ns(after[3] + after[4]) + 1);
    const double userTicks = static_cast<double>(Ticks(user));
    // User time is user plus nice.
    EXPECT_GE(userTicks, in100ns(before[0] + before[1]) - 1);
    EXPECT_LE(userTicks, in100ns(after[0] + after[1]) + 1);
    // Kernel time includes idle, so the busy part is kernel minus idle and must match system plus
    // irq plus softirq.
    const double busyKernel = static_cast<double>(Ticks(kernel)) - idleTicks;
    EXPECT_GE(busyKernel, in100ns(before[2] + before[5] + before[6]) - 1);
    EXPECT_LE(busyKernel, in100ns(after[2] + after[5] + after[6]) + 1);
    // Null idle and kernel pointers are accepted when only user time is wanted.
    EXPECT_TRUE(GetSystemTimes(nullptr, nullptr, &user));
    Faults::Inject("GetSystemTimes", "", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetSystemTimes(&idle, &kernel, &user));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(HostFiguresTest, PerformanceInformationComesFromMeminfo) {
    PERFORMANCE_INFORMATION info{};
    // A size one byte short is rejected with ERROR_BAD_LENGTH.
    EXPECT_FALSE(GetPerformanceInfo(&info, sizeof(info) - 1));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    ASSERT_TRUE(GetPerformanceInfo(&info, sizeof(info)));
    auto kb = [](const char* key) {
        return std::stoull(Shell(std::string("awk '/^") + key + ":/ {print $2}' /proc/meminfo"));
    };
    EXPECT_EQ(info.PageSize, static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE)));
    // Totals are page counts, so multiplying by the page size must give MemTotal kB × 1024 bytes.
    EXPECT_EQ(info.PhysicalTotal * info.PageSize, kb("MemTotal") * 1024);
    // The commit limit is physical memory plus swap.
    EXPECT_EQ(info.CommitLimit * info.PageSize, (kb("MemTotal") + kb("SwapTotal")) * 1024);
    const double available = static_cast<double>(kb("MemAvailable")) * 1024;
    // Available memory moves between the two reads, hence the 10% tolerance.
    EXPECT_NEAR(static_cast<double>(info.PhysicalAvailable * info.PageSize), available,
                available * 0.1);
    EXPECT_GE(info.CommitPeak, info.CommitTotal);
    EXPECT_EQ(info.KernelTotal, info.KernelPaged + info.KernelNonpaged);
    const double processes = std::stod(Shell("ls -d /proc/[0-9]* | wc -l"));
    // Processes start and exit meanwhile, so the count of numeric /proc directories gets 20% plus
    // five of slack.
    EXPECT_NEAR(info.ProcessCount, processes, processes * 0.2 + 5);
    EXPECT_GE(info.ThreadCount, info.ProcessCount);
    EXPECT_GT(info.HandleCount, 0u);
}

TEST_F(HostFiguresTest, TimeZoneReportsTheZoneInEffect) {
    const char* old = std::getenv("TZ");
    // TZ is saved so the end of the test can restore it or unset it.
    const std::string saved = old != nullptr ? old : "";
    TIME_ZONE_INFORMATION tz{};
    ::setenv("TZ", "UTC0", 1);
    // A zone with no daylight rule reports TIME_ZONE_ID_UNKNOWN.
    EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(tz.Bias, 0);
    EXPECT_EQ(std::u16string(tz.StandardName), u"UTC");

    // Daylight saving all year, then daylight saving on a day far from today.
    ::setenv("TZ", "XST5XDT,J1/0,J365/25", 1);
    EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_DAYLIGHT);
    // 'XST5' is five hours west of UTC, a Bias of 300 minutes. Daylight time defaults to one hour
    // ahead, a DaylightBias of −60, and J1/0 to J365/25 spans the whole year.
    EXPECT_EQ(tz.Bias, 300);
    EXPECT_EQ(tz.DaylightBias, -60);
    EXPECT_EQ(std::u16string(tz.DaylightName), u"XDT");
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    ::setenv("TZ", utc.tm_yday < 180 ? "XST5XDT,J300,J301" : "XST5XDT,J10,J11", 1);
    EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_STANDARD);
    EXPECT_EQ(std::u16string(tz.StandardName), u"XST");

    Faults::Inject("GetTimeZoneInformation", "", ERROR_ACCESS_DENIED);
    // An injected fault makes the call return TIME_ZONE_ID_INVALID.
    EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_INVALID);
    // TZ goes back to its old value, or is removed if it was unset, and tzset makes the C library
    // see that for later tests.
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(HostFiguresTest, SystemInfoDescribesTheProcessor) {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    utsname names{};
    ::uname(&names);
    const std::string machine = names.machine;
    // Only x86_64 and aarch64 have an expected architecture; other machines skip that check.
    if (machine == "x86_64") {
        EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    } else if (machine == "aarch64") {
        EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_ARM64);
    }
    EXPECT_EQ(si.dwNumberOfProcessors, std::stoul(Shell("getconf _NPROCESSORS_ONLN")));
    EXPECT_EQ(si.dwPageSize, static_cast<DWORD>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace

namespace {

// Wmi::SetSourceRoot makes the layer read its /proc files under root, here an empty proc
// directory, so each figure's failure and parsing can be staged.
TEST_F(HostFiguresTest, MissingOrMalformedHostFilesFailTheFigures) {
    TempDir root;
    std::filesystem::create_directories(root / "proc");
    Wmi::SetSourceRoot(root.path());
    PERFORMANCE_INFORMATION info{};
    // With no meminfo the call fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(GetPerformanceInfo(&info, sizeof info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    FILETIME idle{}, kernel{}, user{};
    EXPECT_FALSE(GetSystemTimes(&idle, &kernel, &user));
    root.Write("proc/stat", "cpu  1 2 x\n");
    // The third field 'x' is not a number, so the stat line is rejected with ERROR_INVALID_DATA.
    EXPECT_FALSE(GetSystemTimes(&idle, &kernel, &user));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // Huge and partial figures are taken as they stand, without overflow traps.
    root.Write("proc/meminfo", "MemTotal: 18446744073709551615 kB\nSwapTotal: 5 kB\n");
    // The loadavg field is cut off after the slash, and ThreadCount comes out as 0 instead of
    // failing the call.
    root.Write("proc/loadavg", "0.00 0.01 0.05 1/\n");
    EXPECT_TRUE(GetPerformanceInfo(&info, sizeof info));
    EXPECT_EQ(info.ThreadCount, 0u);
    // An empty root sends later tests back to the real /proc.
    Wmi::SetSourceRoot("");
}

}  // namespace
