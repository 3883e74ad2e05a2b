#include "agent/policy/dailyschedule/dailyschedule.h"

#include <stdexcept>

#include "winapi/sysinfo.h"

namespace Qel::Policy {

namespace {

constexpr std::uint32_t kLastSecondOfDay = 86399;

}  // namespace

bool DailySchedule::ValidSettings(std::int32_t startAt, std::int32_t interval) {
    if (startAt < 0 || static_cast<std::uint32_t>(startAt) > kLastSecondOfDay) return false;
    // With startAt 0 any interval reaches the end of the day in one step.
    return interval > 0 || startAt == 0;
}

DailySchedule::DailySchedule(std::int32_t startAt, std::int32_t interval)
    : startAt(startAt), interval(interval) {
    if (!ValidSettings(startAt, interval)) {
        throw std::invalid_argument("Invalid daily schedule settings.");
    }
    // Unsigned arithmetic, as the windows are seconds of the day.
    std::uint32_t s = static_cast<std::uint32_t>(startAt);
    do {
        std::uint32_t end = s + static_cast<std::uint32_t>(interval) - 1u;
        if (end > kLastSecondOfDay) end = kLastSecondOfDay;
        windows.push_back({s, end, false});
        s = end + 1u;
    } while (s <= kLastSecondOfDay);
}

bool DailySchedule::IsDue() {
    WinApi::SYSTEMTIME now{};
    WinApi::GetLocalTime(&now);
    const LocalDate today{now.wYear, now.wMonth, now.wDay};
    if (!lastDate) {
        lastDate = today;
    } else if (*lastDate != today) {
        lastDate = today;
        for (auto& window : windows) window.done = false;
    }
    const std::uint32_t t = now.wHour * 3600u + now.wMinute * 60u + now.wSecond;
    const auto start = static_cast<std::uint32_t>(startAt);
    if (t < start) return false;
    // The windows are consecutive blocks of interval seconds, so at most one holds t:
    // found by its index instead of a walk over up to 86400 windows.
    std::size_t index = interval > 0 ? (t - start) / static_cast<std::uint32_t>(interval) : 0;
    if (index >= windows.size()) index = windows.size() - 1;
    auto& window = windows[index];
    if (window.done || t < window.start || t > window.end) return false;
    window.done = true;
    return true;
}

}  // namespace Qel::Policy
