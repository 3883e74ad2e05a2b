/*
 * Implements the daily schedule. The constructor checks the settings and counts the windows from
 * startAt to the end of the day. Window works out each window's bounds from its index. IsDue maps
 * the local time of day to a single window and reports it due at the first check that lands inside
 * it. IsDue clears every done flag when the local date it sees changes, so each window fires at
 * most once per day.
 */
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
    if (interval > 0) {
        // Consecutive blocks from startAt, the last one cut off at the day's end.
        const std::uint64_t span = kSecondsPerDay - static_cast<std::uint64_t>(startAt);
        const auto length = static_cast<std::uint64_t>(interval);
        // Rounds up so that a short last block still counts: startAt 3600 and interval 7200 give a
        // span of 82800 and 12 windows, the last running from 82800 to 86399.
        windowCount = static_cast<std::uint32_t>((span + length - 1) / length);
    }
    done.assign(windowCount, false);
}

ScheduleWindow DailySchedule::Window(std::size_t index) const {
    // Without a positive interval the single window is the whole day, whatever index is passed.
    if (interval <= 0) return {0, kLastSecondOfDay, done[0]};
    const std::uint64_t start =
        static_cast<std::uint64_t>(startAt) + index * static_cast<std::uint64_t>(interval);
    std::uint64_t end = start + static_cast<std::uint64_t>(interval) - 1u;
    if (end > kLastSecondOfDay) end = kLastSecondOfDay;
    return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), done[index]};
}

bool DailySchedule::IsDue() {
    WinApi::SYSTEMTIME now{};
    WinApi::GetLocalTime(&now);
    const LocalDate today{now.wYear, now.wMonth, now.wDay};
    if (!lastDate) {
        lastDate = today;
    } else if (*lastDate != today) {
        lastDate = today;
        done.assign(windowCount, false);
    }
    const std::uint32_t t = now.wHour * 3600u + now.wMinute * 60u + now.wSecond;
    const auto start = static_cast<std::uint32_t>(startAt);
    if (t < start) return false;
    // The windows are consecutive blocks of interval seconds, so at most one holds t.
    std::size_t index = interval > 0 ? (t - start) / static_cast<std::uint32_t>(interval) : 0;
    // Keeps the index inside the done vector.
    if (index >= windowCount) index = windowCount - 1;
    const auto window = Window(index);
    // Example: startAt 3600, interval 7200 and t 10000 give index 0 and window 3600..10799. The
    // first check there marks the window done and returns true; later checks that day return
    // false.
    if (window.done || t < window.start || t > window.end) return false;
    done[index] = true;
    return true;
}

}  // namespace Qel::Policy
