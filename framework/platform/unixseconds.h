#pragma once

#include <chrono>
#include <cstdint>

namespace Framework::Platfrom {

// Whole seconds since 1970-01-01 00:00 UTC on the system clock.
inline std::int64_t UnixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace Framework::Platfrom
