#pragma once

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
// window is due once a day, at the first check inside it.
class DailySchedule : public ScheduleBase {
public:
    // False for values that build no sound window list: startAt outside the day,
    // or a non-positive interval after midnight.
    static bool ValidSettings(std::int32_t startAt, std::int32_t interval);

    // Throws std::invalid_argument unless ValidSettings holds.
    DailySchedule(std::int32_t startAt, std::int32_t interval);

    bool IsDue() override;

    std::int32_t StartAt() const { return startAt; }
    std::int32_t Interval() const { return interval; }
    const std::vector<ScheduleWindow>& Windows() const { return windows; }

private:
    using LocalDate = std::tuple<unsigned, unsigned, unsigned>;

    const std::int32_t startAt;
    const std::int32_t interval;
    std::vector<ScheduleWindow> windows;
    std::optional<LocalDate> lastDate;
};

}  // namespace Qel::Policy
