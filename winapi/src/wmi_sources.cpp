// Host files that the WMI providers read, below a root that tests may move.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "hostsource.h"
#include "statefile.h"
#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Prefix for the host paths that providers read. The mutex serializes SetSourceRoot against
// readers, including the event thread.
struct SourceRoot {
    std::mutex mutex;
    std::string path;
};

// Never destroyed: the event thread reads it until the process ends.
SourceRoot& TheSourceRoot() {
    static auto* root = new SourceRoot;
    return *root;
}

}  // namespace

// Trailing slashes are dropped so that SourcePath joins with a single slash: "/tmp/root/" plus
// "/proc/stat" gives "/tmp/root/proc/stat". An empty root leaves host paths unchanged.
void SetSourceRoot(const std::string& root) {
    SourceRoot& source = TheSourceRoot();
    std::lock_guard lock(source.mutex);
    source.path = root;
    while (!source.path.empty() && source.path.back() == '/') source.path.pop_back();
}

// hostPath is appended directly with no separator, so it is expected to begin with '/'.
std::string SourcePath(std::string_view hostPath) {
    SourceRoot& source = TheSourceRoot();
    std::lock_guard lock(source.mutex);
    return source.path + std::string(hostPath);
}

std::optional<std::string> ReadSource(std::string_view hostPath, std::size_t limit) {
    return ReadTextFile(SourcePath(hostPath), limit);
}

// Strips the C whitespace set from both ends; empty or all-whitespace text gives an empty string.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// Formats the CIM datetime yyyymmddHHMMSS.ffffff±UUU in local time, where UUU is the UTC offset in
// minutes taken from tm_gmtoff; at UTC+2 the suffix is "+120". Returns an empty string when
// localtime_r fails.
std::string CimDateTime(std::int64_t unixSeconds, std::int64_t microseconds) {
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    const int offset = static_cast<int>(local.tm_gmtoff / 60 % 1000);
    char text[96];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%06lld%c%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(microseconds % 1000000), offset < 0 ? '-' : '+',
                  offset < 0 ? -offset : offset);
    return text;
}

std::optional<std::int64_t> BootTime() {
    const auto stat = ReadSource("/proc/stat");
    if (!stat) return std::nullopt;
    // Searching with the leading newline matches btime only at the start of a line. The +7 below
    // skips the seven characters of "\nbtime ".
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    long long value = 0;
    if (std::sscanf(stat->c_str() + at + 7, "%lld", &value) != 1 || value < 0) return std::nullopt;
    return value;
}

std::string HostNameText() {
    return HostSource::HostName();
}

std::string ComputerNameText() {
    return HostSource::ComputerName();
}

std::vector<CpuInfoEntry> CpuInfo() {
    std::vector<CpuInfoEntry> entries;
    // Each block of lines separated by blank lines becomes one entry of trimmed key/value pairs
    // split at the first colon. Lines without a colon are ignored, and reading stops at 4 MiB.
    const auto text = ReadSource("/proc/cpuinfo", 4 << 20);
    if (!text) return entries;
    CpuInfoEntry current;
    std::size_t start = 0;
    // The "<=" lets the text after the last newline be processed. After that, start becomes
    // size+1, which ends the loop.
    while (start <= text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string_view line = std::string_view(*text).substr(start, end - start);
        const auto colon = line.find(':');
        if (Trim(line).empty()) {
            if (!current.empty()) entries.push_back(std::move(current));
            current.clear();
        } else if (colon != std::string_view::npos) {
            current.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
        start = end + 1;
    }
    if (!current.empty()) entries.push_back(std::move(current));
    // Architectures that print shared lines after the processors (a "Hardware" block)
    // give entries without a "processor" key; they are not processors.
    std::erase_if(entries, [](const CpuInfoEntry& entry) {
        return !CpuInfoValue(entry, "processor").has_value();
    });
    return entries;
}

// Exact, case-sensitive key match that returns the value of the first occurrence.
std::optional<std::string> CpuInfoValue(const CpuInfoEntry& entry, std::string_view key) {
    for (const auto& [name, value] : entry) {
        if (name == key) return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> MemInfoKb(std::string_view key) {
    const auto text = ReadSource("/proc/meminfo", 64 * 1024);
    if (!text) return std::nullopt;
    // The colon is appended so that a key such as "Mem" cannot match the line "MemFree:". The
    // first matching line decides: its leading number, in kB as printed, is returned, and a
    // malformed value gives nothing.
    const std::string prefix = std::string(key) + ":";
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string_view line = std::string_view(*text).substr(start, end - start);
        if (line.starts_with(prefix)) {
            unsigned long long value = 0;
            if (std::sscanf(std::string(line.substr(prefix.size())).c_str(), "%llu", &value) == 1) {
                return value;
            }
            return std::nullopt;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> DmiValue(std::string_view name) {
    // Reads one DMI attribute file, capped at 4096 bytes and trimmed. An unreadable file gives
    // nullopt, which the providers leave as a null column.
    const auto text = ReadSource("/sys/class/dmi/id/" + std::string(name), 4096);
    if (!text) return std::nullopt;
    return Trim(*text);
}

}  // namespace WinApi::Wmi
