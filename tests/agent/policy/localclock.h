#pragma once

// Stands the layer's local clock at a local date and time for the life of the object.

#include <chrono>
#include <ctime>

#include "winapi/sysinfo.h"

namespace Testing {

class LocalClock {
public:
    ~LocalClock() { WinApi::SetLocalTimeClock(nullptr); }

    void Set(int year, int month, int day, int hour, int minute, int second) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
        WinApi::SetLocalTimeClock([at] { return at; });
    }
};

}  // namespace Testing
