/*
 * Tests for the daily schedule, which splits the local day from startAt to its last second into
 * interval-long windows and reports a window as due the first time a check lands in it. In the
 * time-based tests a LocalClock fixes the time IsDue sees, and a change of local date makes every
 * window due again.
 */
#include "agent/policy/dailyschedule/dailyschedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "tests/agent/policy/localclock.h"

using Qel::Policy::DailySchedule;
using Testing::LocalClock;

TEST(DailyScheduleTest, WindowsCoverTheDayFromStartAtInIntervalBlocks) {
    struct Case {
        std::int32_t startAt, interval;
        std::size_t count;
        std::uint32_t firstEnd, lastStart;
    };
    // For example {3600, 7200}: windows start at 3600, 10800 and so on, and the twelfth starts at
    // 3600 + 11 × 7200 = 82800, so its end is cut from 89999 to 86399.
    const Case cases[] = {
        {0, 86400, 1, 86399, 0},    {79200, 3600, 2, 82799, 82800}, {3600, 7200, 12, 10799, 82800},
        {0, 3600, 24, 3599, 82800}, {86399, 1, 1, 86399, 86399},    {100, 1000000, 1, 86399, 100},
        {0, 1, 86400, 0, 86399},    {1, 1, 86399, 1, 86399},        {5, INT32_MAX, 1, 86399, 5},
        {0, 0, 1, 86399, 0},  // startAt 0: any interval reaches midnight at once
    };
    for (const auto& c : cases) {
        DailySchedule schedule(c.startAt, c.interval);
        const std::size_t count = schedule.WindowCount();
        ASSERT_EQ(count, c.count) << c.startAt << "/" << c.interval;
        EXPECT_EQ(schedule.Window(0).start, static_cast<std::uint32_t>(c.startAt));
        EXPECT_EQ(schedule.Window(0).end, c.firstEnd);
        EXPECT_EQ(schedule.Window(count - 1).start, c.lastStart);
        EXPECT_EQ(schedule.Window(count - 1).end, 86399u);
        // Windows are contiguous: each starts the second after the previous one ends, so no second
        // of the day falls between two.
        for (std::size_t i = 1; i < count; ++i) {
            EXPECT_EQ(schedule.Window(i).start, schedule.Window(i - 1).end + 1);
        }
    }
}

TEST(DailyScheduleTest, SettingsThatBuildNoSoundWindowsAreRefused) {
    const std::pair<std::int32_t, std::int32_t> bad[] = {
        {1, 0}, {3600, -1}, {-1, 3600}, {86400, 3600}, {INT32_MAX, 1}, {INT32_MIN, 1}};
    for (const auto& [startAt, interval] : bad) {
        EXPECT_FALSE(DailySchedule::ValidSettings(startAt, interval)) << startAt << "/" << interval;
        EXPECT_THROW(DailySchedule(startAt, interval), std::invalid_argument);
    }
    // With startAt 0 the interval is not checked, even when negative, just as {0, 0} above builds
    // a single whole-day window.
    EXPECT_TRUE(DailySchedule::ValidSettings(0, -5));
    EXPECT_TRUE(DailySchedule::ValidSettings(86399, INT32_MAX));
}

TEST(DailyScheduleTest, FirstCheckInsideAWindowIsDueOnceAndEarlierWindowsNeverFire) {
    LocalClock clock;
    DailySchedule schedule(3600, 7200);
    clock.Set(2026, 3, 10, 12, 30, 0);  // inside 39600-46799
    // 12:30 is second 45000, inside the sixth window 39600-46799; the second check falls in the
    // same window and is not due.
    EXPECT_TRUE(schedule.IsDue());
    EXPECT_FALSE(schedule.IsDue());
    clock.Set(2026, 3, 10, 12, 59, 59);
    EXPECT_FALSE(schedule.IsDue());
    clock.Set(2026, 3, 10, 13, 0, 0);
    EXPECT_TRUE(schedule.IsDue());
    int doneCount = 0;
    for (std::size_t i = 0; i < schedule.WindowCount(); ++i) {
        doneCount += schedule.Window(i).done ? 1 : 0;
    }
    // Only the two windows that held a check are marked done; the five before 12:30 were passed
    // over, not fired.
    EXPECT_EQ(doneCount, 2);
}

TEST(DailyScheduleTest, NothingIsDueBeforeStartAt) {
    LocalClock clock;
    DailySchedule schedule(79200, 3600);
    clock.Set(2026, 3, 10, 0, 0, 5);
    EXPECT_FALSE(schedule.IsDue());
    // 21:59:59 is second 79199, one before startAt 79200.
    clock.Set(2026, 3, 10, 21, 59, 59);
    EXPECT_FALSE(schedule.IsDue());
    clock.Set(2026, 3, 10, 22, 0, 0);
    EXPECT_TRUE(schedule.IsDue());
}

TEST(DailyScheduleTest, ANewLocalDateMakesEveryWindowDueAgain) {
    LocalClock clock;
    DailySchedule schedule(0, 3600);
    clock.Set(2026, 12, 31, 0, 10, 0);
    EXPECT_TRUE(schedule.IsDue());
    clock.Set(2026, 12, 31, 0, 50, 0);
    EXPECT_FALSE(schedule.IsDue());
    clock.Set(2027, 1, 1, 0, 0, 30);  // year, month and day all change
    EXPECT_TRUE(schedule.IsDue());
    EXPECT_FALSE(schedule.IsDue());
    clock.Set(2027, 1, 2, 0, 0, 30);
    EXPECT_TRUE(schedule.IsDue());
}

TEST(DailyScheduleTest, WindowEdgesAndTheCutLastWindowAreDueOnce) {
    LocalClock clock;
    struct Check {
        int seconds;
        bool due;
    };
    DailySchedule schedule(100, 1000);  // ..., 85100-86099, 86100-86399
    // 100 opens the first window, 1099 is its last second and 1100 opens the next; 86099 ends the
    // last full window 85100-86099, 86100 opens the cut one, and 86399 is a second check inside
    // it.
    const Check checks[] = {{99, false},   {100, true},   {1099, false}, {1100, true},
                            {86099, true}, {86100, true}, {86399, false}};
    for (const auto& c : checks) {
        // Seconds are split into hour, minute and second, so 86099 becomes 23:54:59.
        clock.Set(2026, 5, 1, c.seconds / 3600, c.seconds / 60 % 60, c.seconds % 60);
        EXPECT_EQ(schedule.IsDue(), c.due) << c.seconds;
    }
    DailySchedule wholeDay(0, 0);
    clock.Set(2026, 5, 1, 23, 59, 59);
    EXPECT_TRUE(wholeDay.IsDue());
    EXPECT_FALSE(wholeDay.IsDue());
}

TEST(DailyScheduleTest, OneSecondWindowsKeepTheirOwnFlagsWhenTheClockGoesBack) {
    LocalClock clock;
    DailySchedule schedule(1, 1);
    struct Check {
        int hour, minute, second;
        bool due;
    };
    // startAt 1 with interval 1 gives 86399 windows, one per second, each with its own done flag.
    const Check checks[] = {
        {0, 0, 0, false},                         // before startAt
        {0, 0, 1, true},    {0, 0, 1, false},     // the first window
        {12, 0, 0, true},   {12, 0, 1, true},     // neighbours are separate windows
        {11, 59, 59, true},                       // earlier, never checked: due
        {12, 0, 0, false},  {0, 0, 1, false},     // fired ones stay fired
        {23, 59, 59, true}, {23, 59, 59, false},  // the day's last second
    };
    for (const auto& c : checks) {
        clock.Set(2026, 5, 12, c.hour, c.minute, c.second);
        EXPECT_EQ(schedule.IsDue(), c.due) << c.hour << ":" << c.minute << ":" << c.second;
    }
    // A new date clears every flag, so the already fired 12:00:00 is due again.
    clock.Set(2026, 5, 13, 12, 0, 0);
    EXPECT_TRUE(schedule.IsDue());
}
