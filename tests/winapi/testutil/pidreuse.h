#pragma once

// For tests that give an ended process's pid to a new process. A process is known by its
// pid and its start time in clock ticks since boot, so a successor that starts within the
// same tick as the process it replaces cannot be told from it: such a test lets the tick
// pass before it starts the successor.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/winapi/testutil/helperprocess.h"

namespace TestUtil {

// Field 22 of /proc/<pid>/stat, or nothing when the process is gone.
inline std::optional<std::uint64_t> StartTicksOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::string stat(buffer, static_cast<std::size_t>(got));
    // The name may hold blanks and parentheses: the fields start after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string::npos) return std::nullopt;
        const auto end = stat.find(' ', at);
        if (field == 22) {
            unsigned long long ticks = 0;
            if (std::sscanf(stat.substr(at, end - at).c_str(), "%llu", &ticks) != 1)
                return std::nullopt;
            return ticks;
        }
        if (end == std::string::npos) return std::nullopt;
        at = end;
    }
    return std::nullopt;
}

// Clock ticks since boot now, counted as the kernel counts start times (CLOCK_BOOTTIME).
inline std::uint64_t BootTicksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto perSecond = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * perSecond +
           static_cast<std::uint64_t>(now.tv_nsec) / (1000000000u / perSecond);
}

// Waits until the clock tick is past `ticks`: a process started afterwards has a later
// start time. False when that did not happen within the bound.
inline bool WaitForTickAfter(std::uint64_t ticks) {
    return WaitFor([&] { return BootTicksNow() > ticks; });
}

// Makes the next new process of this pid namespace get `pid` (root only); false when the
// host would not.
inline bool SteerNextPid(pid_t pid) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid - 1);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace TestUtil
