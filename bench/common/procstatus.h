// Figures of the benchmark's own process.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace Bench {

// KiB of a /proc/self/status line ("VmHWM", "VmRSS"); 0 when there is none.
inline long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return 0;
}

}  // namespace Bench
