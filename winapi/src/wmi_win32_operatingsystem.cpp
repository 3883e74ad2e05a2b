// Win32_OperatingSystem: one row from /etc/os-release, uname and /proc.

#include <sys/utsname.h>

#include <ctime>

#include "winapi/sysinfo.h"
#include "winapi/utf.h"
#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Each enumerator is the position of the same-named property in the list that
// Win32OperatingSystemProvider declares, so the two must keep the same order; Rows sizes its row
// from the last enumerator.
enum Property {
    kBuildNumber,
    kCaption,
    kCSName,
    kFreePhysicalMemory,
    kInstallDate,
    kLastBootUpTime,
    kLocalDateTime,
    kOSArchitecture,
    kSystemDirectory,
    kTotalVisibleMemorySize,
    kVersion,
    kWindowsDirectory,
};

// KEY=value lines; values may be quoted and hold backslash escapes.
std::optional<std::string> OsReleaseValue(const std::string& text, std::string_view key) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Each line is trimmed before the key compare, so blanks around it do not hide a key. On a
        // last line with no newline, end is text.size() and start becomes size + 1, which ends the
        // loop.
        const std::string line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        const auto eq = line.find('=');
        // Lines without '=' (blank or comment lines) are skipped; the key must match exactly, and
        // the first matching line wins.
        if (eq == std::string::npos || std::string_view(line).substr(0, eq) != key) continue;
        std::string_view value = std::string_view(line).substr(eq + 1);
        // Quotes are stripped only when both ends hold the same quote, e.g. NAME="My OS" gives My
        // OS; a value that is just one quote character stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the next character is kept as it is, so a\"b becomes a"b;
            // a backslash at the very end is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    // Only a missing key gives nullopt; KEY= yields an empty string, which Rows still stores.
    return std::nullopt;
}

// Returns the text the call writes into a 1024-unit buffer. A result of 0 (failure) or of 1024 or
// more (a Win32 directory call's sign that the buffer was too small) gives an empty string, never
// a cut-off path.
std::u16string Directory(UINT (*call)(LPWSTR, UINT)) {
    WCHAR buffer[1024];
    const UINT n = call(buffer, 1024);
    return n > 0 && n < 1024 ? std::u16string(buffer, n) : std::u16string{};
}

// The wanted flags are ignored: every property is computed, and any slot left unset stays empty in
// the single row.
std::vector<Row> Rows(const std::vector<bool>&) {
    Row row(kWindowsDirectory + 1);
    auto release = ReadSource("/etc/os-release", 64 * 1024);
    if (!release) release = ReadSource("/usr/lib/os-release", 64 * 1024);
    if (release) {
        auto caption = OsReleaseValue(*release, "PRETTY_NAME");
        // NAME is used only when PRETTY_NAME is absent from the file that was read.
        if (!caption) caption = OsReleaseValue(*release, "NAME");
        if (caption) row[kCaption] = *caption;
    }
    utsname names{};
    if (::uname(&names) == 0) {
        // The kernel's numeric release ("6.1.0" of "6.1.0-18-amd64") is the version.
        const std::string kernel = names.release;
        const std::string version = kernel.substr(0, kernel.find_first_not_of("0123456789."));
        if (!version.empty()) {
            row[kVersion] = version;
            const auto last = version.rfind('.');
            // BuildNumber is the last dotted part, so "6.1.0" gives "0"; a release with no dot,
            // such as "6", sets Version but no BuildNumber.
            if (last != std::string::npos) row[kBuildNumber] = version.substr(last + 1);
        }
        const std::string machine = names.machine;
        // Any machine name ending in "64" counts as 64-bit, everything else as 32-bit; when uname
        // fails, no architecture is set.
        row[kOSArchitecture] = std::string(
            machine == "x86_64" || machine == "aarch64" || machine.ends_with("64") ? "64-bit"
                                                                                   : "32-bit");
    }
    row[kCSName] = ComputerNameText();
    if (const auto boot = BootTime()) row[kLastBootUpTime] = CimDateTime(*boot);
    row[kLocalDateTime] = CimDateTime(std::time(nullptr));
    // The MemTotal and MemAvailable figures are stored as MemInfoKb returns them, under properties
    // counted in kilobytes; a missing line leaves its slot unset.
    if (const auto total = MemInfoKb("MemTotal")) {
        row[kTotalVisibleMemorySize] = static_cast<std::int64_t>(*total);
    }
    if (const auto available = MemInfoKb("MemAvailable")) {
        row[kFreePhysicalMemory] = static_cast<std::int64_t>(*available);
    }
    row[kWindowsDirectory] = Utf16To8(Directory(&GetWindowsDirectoryW));
    row[kSystemDirectory] = Utf16To8(Directory(&GetSystemDirectoryW));
    std::vector<Row> rows;
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace

const ClassProvider& Win32OperatingSystemProvider() {
    // Built once on first call and reused; its property order must stay in step with the Property
    // enum.
    static const ClassProvider provider{"Win32_OperatingSystem",
                                        {{"BuildNumber", CIM_STRING},
                                         {"Caption", CIM_STRING},
                                         {"CSName", CIM_STRING},
                                         {"FreePhysicalMemory", CIM_UINT64},
                                         {"InstallDate", CIM_DATETIME},
                                         {"LastBootUpTime", CIM_DATETIME},
                                         {"LocalDateTime", CIM_DATETIME},
                                         {"OSArchitecture", CIM_STRING},
                                         {"SystemDirectory", CIM_STRING},
                                         {"TotalVisibleMemorySize", CIM_UINT64},
                                         {"Version", CIM_STRING},
                                         {"WindowsDirectory", CIM_STRING}},
                                        &Rows};
    return provider;
}

}  // namespace WinApi::Wmi
