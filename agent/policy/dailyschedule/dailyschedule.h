#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "agent/policy/policyrecords/policyinfo.h"

namespace Qel::Policy {

// One block of a day; start and end are seconds of the local day, end inclusive.
struct ScheduleWindow {
    std::uint32_t start;
    std::uint32_t end;
    bool done;
};

// Divides the local day, from startAt on, into windows of interval seconds; a
// window is due once a day, at the first check inside it. The windows are
// computed from startAt and interval and only their done flags are stored, one
// bit per window of this schedule: a once-a-day schedule holds a single bit.
class DailySchedule : public ScheduleBase {
public:
    static constexpr std::size_t kSecondsPerDay = 86400;

    // False for values that build no sound window list: startAt outside the day,
    // or a non-positive interval after midnight.
    static bool ValidSettings(std::int32_t startAt, std::int32_t interval);

    // Throws std::invalid_argument unless ValidSettings holds.
    DailySchedule(std::int32_t startAt, std::int32_t interval);

    bool IsDue() override;

    std::int32_t StartAt() const { return startAt; }
    std::int32_t Interval() const { return interval; }
    // The windows from startAt to the day's last second, in ascending order.
    std::size_t WindowCount() const { return windowCount; }
    // index below WindowCount().
    ScheduleWindow Window(std::size_t index) const;

private:
    using LocalDate = std::tuple<unsigned, unsigned, unsigned>;

    const std::int32_t startAt;
    const std::int32_t interval;
    std::uint32_t windowCount = 1;
    std::vector<bool> done;  // by window index, windowCount of them
    std::optional<LocalDate> lastDate;
};

}  // namespace Qel::Policy
