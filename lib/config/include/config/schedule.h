// The weekly schedule: for each day of the week the time-of-day ranges, in local time,
// in which the node may take work; its presets, union, containment and the test whether
// the present moment lies inside it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/result.h"

namespace base {
class Clock;
struct LocalTime;
Clock& real_clock();
}  // namespace base

namespace config::schedule {

// A number of seconds that is not a time of day (86400 or more).
struct InvalidTimeError {
  void debug_fmt(base::DebugFormatter& f) const { f.write("InvalidTimeError"); }
  std::string display() const { return "InvalidTimeError"; }
};

[[noreturn]] void throw_exception_from_error(const InvalidTimeError& e,
                                             const boost::source_location& location);

// A point of the day with nanosecond precision. A leap second (read from the text
// "hh:mm:60") is second 59 of its minute with 1,000,000,000 or more nanoseconds.
// Compares by seconds, then nanoseconds.
struct TimeOfDay {
  std::uint32_t seconds = 0;      // since midnight, 0 to 86399
  std::uint32_t nanoseconds = 0;  // 0 to 1,999,999,999

  static base::Result<TimeOfDay, InvalidTimeError> from_seconds(std::uint32_t seconds);
  // hh:mm:ss from the parts (hour < 24, minute < 60, second < 60); for the presets.
  static constexpr TimeOfDay hms(std::uint32_t hour, std::uint32_t minute, std::uint32_t second) {
    return TimeOfDay{hour * 3600 + minute * 60 + second, 0};
  }

  // "%H:%M:%S": the nanoseconds dropped, a leap second as second 60.
  std::string display() const;
  // The display form, then a fraction when there are nanoseconds (".5" as ".500").
  void debug_fmt(base::DebugFormatter& f) const;
  friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

// Both ends inclusive. A range whose `from` lies after its `to` covers nothing; it does
// not reach over midnight.
struct TimeRange {
  TimeOfDay from;
  TimeOfDay to;

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// The ranges of one day in the order stored; they may overlap and need not be sorted.
struct DailySchedule {
  std::vector<TimeRange> intervals;

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const DailySchedule&, const DailySchedule&) = default;
};

// Seven days, index 0 Monday to 6 Sunday. Default-constructed: every day
// 00:00:00-23:59:59 (work at any time). `==` compares the ranges as stored; use
// same_weekly_schedule to compare the seconds covered.
struct WeeklySchedule {
  std::array<DailySchedule, 7> weekdays;

  WeeklySchedule();
  explicit WeeklySchedule(std::array<DailySchedule, 7> days) : weekdays(std::move(days)) {}

  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const WeeklySchedule&, const WeeklySchedule&) = default;
};

// No range on any day.
WeeklySchedule empty_weekly_schedule();
// Every day 00:00:00-08:00:00.
WeeklySchedule nightly_hours_schedule();
// Monday to Friday 08:00:00-17:00:00.
WeeklySchedule work_hours_schedule();
// Monday to Friday 17:00:00-23:59:59.
WeeklySchedule after_work_schedule();
// Saturday and Sunday 00:00:00-23:59:59.
WeeklySchedule weekends_schedule();

// The union of two days in whole seconds (fractions dropped), sorted by start, ranges
// that overlap or touch (one ends at second n, the next starts at n + 1 or earlier) joined.
DailySchedule merge_daily_schedules(const DailySchedule& a, const DailySchedule& b);
// Day by day merge_daily_schedules.
WeeklySchedule merge_weekly_schedules(const WeeklySchedule& a, const WeeklySchedule& b);

// Whether every whole second that `a` covers is covered by `b`.
bool daily_schedule_within(const DailySchedule& a, const DailySchedule& b);
// daily_schedule_within for each day; stops at the first day that fails.
bool weekly_schedule_within(const WeeklySchedule& a, const WeeklySchedule& b);
// Whether each day of `a` covers the same whole seconds as the same day of `b`.
bool same_weekly_schedule(const WeeklySchedule& a, const WeeklySchedule& b);

// Whether the whole second of `now` lies in a range of its day. Ends are inclusive and
// compared in whole seconds, like the union and containment: 23:59:59.5 is inside a
// range that ends at 23:59:59, and a leap second counts as second 59 of its minute.
bool is_active_at(const WeeklySchedule& schedule, const base::LocalTime& now);
// is_active_at for the clock's present local time.
bool is_active_now(const WeeklySchedule& schedule, const base::Clock& clock = base::real_clock());

}  // namespace config::schedule
