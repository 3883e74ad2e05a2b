/*
 * Answers host-level questions for Windows through WinHostOps: names, environment, time zone,
 * uptime and clock, CPU and memory counters, and OS and hardware descriptions. Direct API calls
 * that fail throw std::runtime_error carrying the decimal error code. OS and hardware data come
 * from several registry and WMI readers, each run under Guarded, so a reader that throws leaves
 * its fields at their defaults and later readers still run. The OS readers run in a fixed order:
 * registry first, then WMI filling only missing version parts, then activation. Each WMI reader
 * calls InitializeCom before building its query.
 */
#include "framework/windows/hostops/winhostops.h"

#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <vector>

#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/registry/registryreaders.h"
#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comstartup.h"
#include "framework/windows/wmi/wmiquery.h"
#include "winapi/registry.h"
#include "winapi/sysinfo.h"
#include "winapi/winsock.h"

using namespace WinApi;
using Framework::WinUtils::RegistryValueData;
using Framework::WinUtils::WideToUtf8;

namespace Framework::HostWin {

namespace {

// Namespace used by every WMI query in this file.
const std::u16string kCimv2 = u"ROOT\\CIMV2";
// Also the prefix of the keys that ReadRegistryValues puts into the map, which is why Value
// prepends it to each value name.
const std::u16string kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Decimal text of an error code for the exception messages.
std::string Code(DWORD code) {
    return std::to_string(code);
}

// Text made only of blanks gives an empty string; for example "  host\r\n" becomes "host".
std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    // The count is last minus first plus one, so "  ab " keeps the two characters from index 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Keeps empty pieces: "10.0" gives {"10","0"}, "a..b" gives {"a","","b"}, and an empty text gives
// one empty piece. On the last pass at is npos, so at - start is huge and substr takes the rest.
template <class Text>
std::vector<Text> Split(const Text& text, typename Text::value_type separator) {
    std::vector<Text> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == Text::npos) return parts;
        start = at + 1;
    }
}

// A fixed-size name up to its terminator, or the whole array without one.
template <std::size_t N>
std::string ZoneName(const WCHAR (&name)[N]) {
    // Stopping at N keeps the scan inside the array when the name fills it without a terminator.
    std::size_t length = 0;
    while (length < N && name[length] != 0) ++length;
    return WideToUtf8(std::u16string(name, length));
}

// FILETIME counts 100-nanosecond ticks split over two 32-bit halves; dividing by 10000 gives
// milliseconds, so 25,000,000 ticks become 2500.
std::uint64_t Milliseconds(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return ticks / 10000;
}

// A registry value of the given type, else nothing.
const RegistryValueData* Value(const std::map<std::u16string, RegistryValueData>& values,
                               const char16_t* name, DWORD type) {
    // Map keys are the key path followed by the value name, so callers pass names starting with a
    // backslash, such as u"\\ProductName".
    const auto found = values.find(kCurrentVersionKey + name);
    if (found == values.end() || found->second.type != type) return nullptr;
    return &found->second;
}

// REG_SZ bytes as text up to the first terminator; a trailing odd byte is dropped.
std::string RegistryText(const RegistryValueData& value) {
    std::u16string text;
    // The i + 1 < size test needs both bytes of a unit, low byte first; with size 5 the pairs at 0
    // and 2 are read and byte 4 is skipped.
    for (DWORD i = 0; i + 1 < value.size; i += 2) {
        const auto unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return WideToUtf8(text);
}

bool RegistryDword(const RegistryValueData& value, DWORD& number) {
    // At least four bytes are needed and any extra ones are ignored; memcpy avoids reading a DWORD
    // from a byte buffer that may be unaligned.
    if (value.size < sizeof(DWORD) || !value.data) return false;
    std::memcpy(&number, value.data.get(), sizeof(DWORD));
    return true;
}

// Reads the 64-bit view of the key, so a 32-bit process sees the same values as a 64-bit one.
void ReadOsFromRegistry(Framework::Host::OsInfo& info) {
    std::map<std::u16string, RegistryValueData> values;
    Framework::WinUtils::ReadRegistryValues(HKEY_LOCAL_MACHINE, kCurrentVersionKey, KEY_WOW64_64KEY,
                                            values);
    if (const auto* name = Value(values, u"\\ProductName", REG_SZ))
        info.caption = RegistryText(*name);
    // Reused for both numbers; each is written to info only when its own read succeeds.
    DWORD number = 0;
    if (const auto* major = Value(values, u"\\CurrentMajorVersionNumber", REG_DWORD);
        major != nullptr && RegistryDword(*major, number)) {
        info.major = std::to_string(number);
    }
    if (const auto* minor = Value(values, u"\\CurrentMinorVersionNumber", REG_DWORD);
        minor != nullptr && RegistryDword(*minor, number)) {
        info.minor = std::to_string(number);
    }
    // Falls back when either number is missing and then sets both parts together: "6.3" gives
    // major 6 and minor 3, while "6.3.1" or "6" leaves them as they were.
    if (info.major.empty() || info.minor.empty()) {
        if (const auto* version = Value(values, u"\\CurrentVersion", REG_SZ)) {
            const std::string text = RegistryText(*version);
            if (!text.empty()) {
                const auto parts = Split(text, '.');
                if (parts.size() == 2) {
                    info.major = parts[0];
                    info.minor = parts[1];
                }
            }
        }
    }
    if (const auto* build = Value(values, u"\\CurrentBuildNumber", REG_SZ)) {
        info.build = RegistryText(*build);
    }
}

// Runs after the registry reader, so it takes version parts from WMI only when one of them is
// still empty, and it replaces the caption whenever a row comes back.
void ReadOsFromWmi(Framework::Host::OsInfo& info) {
    Framework::WinUtils::InitializeCom();
    Framework::WinUtils::WmiQuery query(
        u"SELECT CAPTION,VERSION,INSTALLDATE,OSARCHITECTURE FROM Win32_OperatingSystem", kCimv2);
    if (query.Rows().empty()) return;
    auto* row = query.Rows().front().Get();
    if (info.major.empty() || info.minor.empty() || info.build.empty()) {
        std::u16string version;
        Framework::WinUtils::WmiGetString(row, u"Version", version);
        // "10.0.19045" sets all three parts, "10.0" sets major and minor and leaves build as it
        // was, and more than three pieces sets none.
        const auto parts = Split(WideToUtf8(version), '.');
        if (parts.size() >= 1 && parts.size() <= 3) info.major = parts[0];
        if (parts.size() >= 2 && parts.size() <= 3) info.minor = parts[1];
        if (parts.size() == 3) info.build = parts[2];
    }
    std::u16string caption;
    Framework::WinUtils::WmiGetString(row, u"Caption", caption);
    info.caption = WideToUtf8(caption);
}

void ReadActivation(Framework::Host::OsInfo& info) {
    // This value stays if COM setup or the query throws before a result is read.
    info.licenseStatus = 8;
    Framework::WinUtils::InitializeCom();
    Framework::WinUtils::WmiQuery query(
        u"SELECT LicenseStatus, LicenseStatusReason FROM SoftwareLicensingProduct WHERE "
        u"ApplicationID = \"55c92734-d682-4d71-983e-d6ec3f16059f\" AND PartialProductKey != null",
        kCimv2);
    if (query.Rows().empty()) {
        // No matching product gives 0.
        info.licenseStatus = 0;
        return;
    }
    std::int32_t state = 0;
    Framework::WinUtils::WmiGetInt(query.Rows().front().Get(), u"LicenseStatus", state);
    // The raw LicenseStatus is mapped through OsLicenseProductStates, and any state missing from
    // that table gives 7.
    const auto accepted = Framework::Host::OsLicenseProductStates.find(state);
    info.licenseStatus =
        accepted == Framework::Host::OsLicenseProductStates.end() ? 7 : accepted->second;
}

// The first row of a "select *" query, or null; the query object keeps the row alive.
IWbemClassObject* FirstRow(Framework::WinUtils::WmiQuery& query) {
    return query.Rows().empty() ? nullptr : query.Rows().front().Get();
}

std::string WmiText(IWbemClassObject* row, const char16_t* name) {
    std::u16string text;
    Framework::WinUtils::WmiGetString(row, name, text);
    return WideToUtf8(text);
}

// count starts at -1, so logicalCores is -1 whenever WmiGetInt leaves it unchanged; Processor
// below uses the same rule for cores.
void ReadComputerSystem(Framework::Host::HardwareInfo& info) {
    Framework::WinUtils::InitializeCom();
    Framework::WinUtils::WmiQuery query(u"select * from Win32_ComputerSystem", kCimv2);
    auto* row = FirstRow(query);
    if (row == nullptr) return;
    std::int32_t count = -1;
    Framework::WinUtils::WmiGetInt(row, u"NumberOfLogicalProcessors", count);
    info.logicalCores = count;
    info.vendor = WmiText(row, u"Manufacturer");
    info.model = WmiText(row, u"Model");
}

void ReadProcessor(Framework::Host::HardwareInfo& info) {
    Framework::WinUtils::InitializeCom();
    Framework::WinUtils::WmiQuery query(u"select * from Win32_Processor", kCimv2);
    auto* row = FirstRow(query);
    if (row == nullptr) return;
    std::int32_t count = -1;
    Framework::WinUtils::WmiGetInt(row, u"NumberOfCores", count);
    info.cores = count;
    // Name and Caption are both kept: Name as the brand and Caption as the identifier.
    info.cpuBrand = WmiText(row, u"Name");
    info.cpuIdentifier = WmiText(row, u"Caption");
    info.cpuManufacturer = WmiText(row, u"Manufacturer");
}

void ReadBios(Framework::Host::HardwareInfo& info) {
    Framework::WinUtils::InitializeCom();
    Framework::WinUtils::WmiQuery query(u"select * from Win32_Bios", kCimv2);
    auto* row = FirstRow(query);
    if (row == nullptr) return;
    // Only the serial number is taken from the BIOS row.
    info.serial = WmiText(row, u"SerialNumber");
}

// Runs one step; its exception ends the step and nothing else.
template <class Step>
void Guarded(Step step) {
    try {
        // Fields the step set before it threw stay set.
        step();
    } catch (...) {
    }
}

}  // namespace

std::string WinHostOps::GetHostName() {
    // The buffer is zeroed and only 999 bytes are offered, so the last byte stays a terminator
    // even if the name is cut short.
    char buffer[1000] = {};
    if (WinApi::gethostname(buffer, 999) != 0) {
        throw std::runtime_error("Failed to fetch host name. Code: " + Code(GetLastError()));
    }
    return Trim(buffer);
}

std::string WinHostOps::GetEnvVariable(const std::string& name) {
    // The free function of the file operations, not this member.
    return WideToUtf8(
        Framework::HostFileWin::GetEnvVariable(Framework::WinUtils::Utf8ToWide(name)));
}

std::string WinHostOps::GetTimeZoneInfo() {
    // Zeroed so that fields the call leaves unset read as empty names.
    TIME_ZONE_INFORMATION zone;
    std::memset(&zone, 0, sizeof zone);
    switch (GetTimeZoneInformation(&zone)) {
        // With no daylight saving in effect the standard name applies, so the unknown and standard
        // results share it; failure comes back through default and throws.
        case TIME_ZONE_ID_UNKNOWN:
        case TIME_ZONE_ID_STANDARD:
            return ZoneName(zone.StandardName);
        case TIME_ZONE_ID_DAYLIGHT:
            return ZoneName(zone.DaylightName);
        default:
            throw std::runtime_error("Invalid time zone value returned.");
    }
}

std::string WinHostOps::GetComputerNameString() {
    std::vector<WCHAR> buffer(260);
    for (;;) {
        // The size is in characters. On success it excludes the terminator; on overflow it holds
        // the needed size, and the buffer grows to that plus 260 before the next try.
        DWORD size = static_cast<DWORD>(buffer.size());
        if (GetComputerNameW(buffer.data(), &size)) {
            return WideToUtf8(std::u16string(buffer.data(), size));
        }
        const DWORD error = GetLastError();
        if (error != ERROR_BUFFER_OVERFLOW) {
            throw std::runtime_error("Failed to fetch computer name. Code: " + Code(error));
        }
        buffer.resize(static_cast<std::size_t>(size) + 260);
    }
}

std::string WinHostOps::GetOsVendor() {
    return WideToUtf8(u"Microsoft");
}

std::string WinHostOps::GetOsFamily() {
    return WideToUtf8(u"Windows");
}

// The Windows build always reports true.
bool WinHostOps::GetHostFlag() {
    return true;
}

// The 64-bit tick count: the 32-bit one starts again from 0 every 49.7 days.
std::uint64_t WinHostOps::GetUptimeSeconds() {
    return GetTickCount64() / 1000;
}

Framework::Host::UptimeInfo WinHostOps::GetUptimeInfo() {
    Framework::Host::UptimeInfo info;
    info.uptimeSeconds = static_cast<std::int64_t>(GetTickCount64() / 1000);
    const std::time_t now = std::time(nullptr);
    if (now != static_cast<std::time_t>(-1)) {
        // Boot time is now minus uptime in seconds, for example 10000 - 3600 = 6400; it keeps its
        // default if std::time fails.
        info.bootTime = static_cast<std::int64_t>(now) - info.uptimeSeconds;
    }
    return info;
}

std::int64_t WinHostOps::GetCurrentUnixTime() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME time{};
    SystemTimeToFileTime(&now, &time);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks from 1601; dividing by ten million gives seconds and
    // 11644473600 is the gap in seconds to 1970, so 116444736000000000 ticks give 0.
    return static_cast<std::int64_t>(ticks / 10000000) - 11644473600LL;
}

Framework::Host::HostCpuTimes WinHostOps::GetHostCpuTimes() {
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) {
        throw std::runtime_error("Failed to fetch host level CPU statistics. Error Code: " +
                                 Code(GetLastError()));
    }
    Framework::Host::HostCpuTimes times;
    times.idle = Milliseconds(idle);
    // The system's kernel time includes its idle time.
    times.kernel = Milliseconds(kernel) - times.idle;
    times.user = Milliseconds(user);
    return times;
}

Framework::Host::HostMemoryStats WinHostOps::GetHostMemoryStats() {
    PERFORMANCE_INFORMATION performance;
    std::memset(&performance, 0, sizeof performance);
    // cb must hold the structure size before the call.
    performance.cb = sizeof performance;
    if (!GetPerformanceInfo(&performance, sizeof performance)) {
        throw std::runtime_error("Failed to get host level memory statistics. Error Code: " +
                                 Code(GetLastError()));
    }
    // The memory figures come as page counts, so each is multiplied by the page size; 1,000,000
    // pages of 4096 bytes give 4,096,000,000 bytes. The process, thread and handle counts are
    // plain counts and are copied as they are.
    const std::uint64_t page = performance.PageSize;
    Framework::Host::HostMemoryStats stats;
    stats.availablePhysical = performance.PhysicalAvailable * page;
    stats.totalPhysical = performance.PhysicalTotal * page;
    stats.commitPeak = performance.CommitPeak * page;
    stats.commitLimit = performance.CommitLimit * page;
    stats.commitTotal = performance.CommitTotal * page;
    stats.kernelTotal = performance.KernelTotal * page;
    stats.kernelPaged = performance.KernelPaged * page;
    stats.kernelNonpaged = performance.KernelNonpaged * page;
    stats.processCount = performance.ProcessCount;
    stats.threadCount = performance.ThreadCount;
    stats.handleCount = performance.HandleCount;
    return stats;
}

Framework::Host::OsInfo WinHostOps::GetOsInfo() {
    Framework::Host::OsInfo info;
    info.vendor = "Microsoft";
    info.family = "Windows";
    // at throws if the table has no entry 1, and that throw is outside any Guarded step.
    info.arch = Framework::Host::CpuArchitectureNames.at(1);
    info.archId = 1;
    // Order matters: WMI fills only the version parts the registry left empty, and a failed reader
    // leaves the fixed fields above plus whatever earlier readers set.
    Guarded([&] { ReadOsFromRegistry(info); });
    Guarded([&] { ReadOsFromWmi(info); });
    Guarded([&] { ReadActivation(info); });
    return info;
}

Framework::Host::HardwareInfo WinHostOps::GetHardwareInfo() {
    Framework::Host::HardwareInfo info;
    Guarded([&] { ReadComputerSystem(info); });
    Guarded([&] { ReadProcessor(info); });
    Guarded([&] { ReadBios(info); });
    // The architecture is read after the WMI steps and does not depend on them; a value not listed
    // in the switch leaves cpuArch at its default.
    SYSTEM_INFO system;
    std::memset(&system, 0, sizeof system);
    GetSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_INTEL:
            info.cpuArch = "x86";
            break;
        case PROCESSOR_ARCHITECTURE_ARM:
            info.cpuArch = "ARM";
            break;
        case PROCESSOR_ARCHITECTURE_IA64:
            info.cpuArch = "x64 Itanium";
            break;
        case PROCESSOR_ARCHITECTURE_AMD64:
            info.cpuArch = "x86_64";
            break;
        case PROCESSOR_ARCHITECTURE_UNKNOWN:
            info.cpuArch = "Unknown";
            break;
        default:
            break;
    }
    return info;
}

std::shared_ptr<Framework::Host::IHostOpsInterface> MakeHostOps() {
    // Each call returns a new instance, handed out through the host-operations interface.
    return std::make_shared<WinHostOps>();
}

}  // namespace Framework::HostWin
