/*
 * Builds, combines and queries weekly schedules of daily time ranges, held as whole seconds since
 * midnight plus nanoseconds. Set operations first bring each day to a canonical list of inclusive
 * second spans, sorted and with touching or overlapping spans joined, and then turn the result
 * back into ranges. Weekly operations run the daily one day by day over the seven days. Activity
 * checks test the raw ranges of the day picked by the local weekday.
 */
#include "config/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/clock.h"

namespace config::schedule {
namespace {

// The second of 23:59:59, 23*3600 + 59*60 + 59; from_seconds rejects anything later.
constexpr std::uint32_t kLastSecond = 86399;

using Span = std::pair<std::uint32_t, std::uint32_t>;  // whole seconds, both inclusive

// Sorted by start, no two spans overlapping or touching; spans that cover no second
// (start after end) are left out, as they add nothing to a union.
std::vector<Span> canonical(const DailySchedule& day) {
  std::vector<Span> spans;
  spans.reserve(day.intervals.size());
  for (const auto& range : day.intervals) {
    if (range.from.seconds <= range.to.seconds) {
      spans.emplace_back(range.from.seconds, range.to.seconds);
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<Span> joined;
  for (const auto& span : spans) {
    // The +1 joins spans that merely touch: [0,10] and [11,20] become [0,20], while [0,10] and
    // [12,20] stay apart. After sorting, only the last joined span can reach the next one.
    if (!joined.empty() && span.first <= joined.back().second + 1) {
      // max keeps the later end when a span lies inside the last one: [0,20] then [5,8] stays
      // [0,20].
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

DailySchedule from_spans(const std::vector<Span>& spans) {
  DailySchedule day;
  day.intervals.reserve(spans.size());
  for (const auto& [from, to] : spans) {
    // Spans hold whole seconds only, so a merged schedule's ranges all have zero nanoseconds.
    day.intervals.push_back(TimeRange{TimeOfDay{from, 0}, TimeOfDay{to, 0}});
  }
  return day;
}

DailySchedule one_range(TimeOfDay from, TimeOfDay to) {
  return DailySchedule{{TimeRange{from, to}}};
}

// A schedule whose weekdays (Monday to Friday) hold `weekday` and weekend days `weekend`.
WeeklySchedule week_of(const DailySchedule& weekday, const DailySchedule& weekend) {
  return WeeklySchedule({weekday, weekday, weekday, weekday, weekday, weekend, weekend});
}

// A function, not a constant: a schedule may be built during another file's static set-up.
DailySchedule whole_day() { return one_range(TimeOfDay::hms(0, 0, 0), TimeOfDay::hms(23, 59, 59)); }

}  // namespace

// Turns an InvalidTimeError into a thrown base::ResultError carrying its display text; the source
// location is not used.
void throw_exception_from_error(const InvalidTimeError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

base::Result<TimeOfDay, InvalidTimeError> TimeOfDay::from_seconds(std::uint32_t seconds) {
  if (seconds > kLastSecond) return InvalidTimeError{};
  return TimeOfDay{seconds, 0};
}

std::string TimeOfDay::display() const {
  // A nanosecond part of a full second or more marks a leap second, shown as 60: seconds 86399
  // with 1'000'000'000 nanoseconds displays as 23:59:60.
  std::uint32_t second = seconds % 60 + (nanoseconds >= 1'000'000'000 ? 1 : 0);
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, second);
}

void TimeOfDay::debug_fmt(base::DebugFormatter& f) const {
  std::string text = display();
  // The leap second's full second is already in the text, so only the remainder is appended, with
  // 3, 6 or 9 digits as trailing zeros allow: 500'000'000 gives ".500", 1'500'000 gives ".001500".
  std::uint32_t nanos = nanoseconds % 1'000'000'000;
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  f.write(text);
}

void TimeRange::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("TimeRange").field("from", from).field("to", to).finish();
}

void DailySchedule::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("DailySchedule").field("intervals", intervals).finish();
}

WeeklySchedule::WeeklySchedule() : WeeklySchedule(week_of(whole_day(), whole_day())) {}

void WeeklySchedule::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("WeeklySchedule")
      .field("weekdays", std::vector<DailySchedule>(weekdays.begin(), weekdays.end()))
      .finish();
}

WeeklySchedule empty_weekly_schedule() { return week_of({}, {}); }

WeeklySchedule nightly_hours_schedule() {
  auto night = one_range(TimeOfDay::hms(0, 0, 0), TimeOfDay::hms(8, 0, 0));
  return week_of(night, night);
}

WeeklySchedule work_hours_schedule() {
  return week_of(one_range(TimeOfDay::hms(8, 0, 0), TimeOfDay::hms(17, 0, 0)), {});
}

WeeklySchedule after_work_schedule() {
  return week_of(one_range(TimeOfDay::hms(17, 0, 0), TimeOfDay::hms(23, 59, 59)), {});
}

WeeklySchedule weekends_schedule() { return week_of({}, whole_day()); }

DailySchedule merge_daily_schedules(const DailySchedule& a, const DailySchedule& b) {
  // Joining the two canonical lists is canonicalising their concatenation.
  DailySchedule both;
  both.intervals.reserve(a.intervals.size() + b.intervals.size());
  both.intervals.insert(both.intervals.end(), a.intervals.begin(), a.intervals.end());
  both.intervals.insert(both.intervals.end(), b.intervals.begin(), b.intervals.end());
  return from_spans(canonical(both));
}

WeeklySchedule merge_weekly_schedules(const WeeklySchedule& a, const WeeklySchedule& b) {
  // Starts from the default whole-day schedule, but every one of its days is overwritten below.
  WeeklySchedule merged;
  for (std::size_t i = 0; i < merged.weekdays.size(); ++i) {
    merged.weekdays[i] = merge_daily_schedules(a.weekdays[i], b.weekdays[i]);
  }
  return merged;
}

bool daily_schedule_within(const DailySchedule& a, const DailySchedule& b) {
  auto inner = canonical(a);
  auto outer = canonical(b);
  // Canonical spans of `b` never touch, so each span of `a` must lie in a single one.
  auto it = outer.begin();
  for (const auto& [from, to] : inner) {
    while (it != outer.end() && it->second < from) ++it;
    // Both lists are sorted, so `it` only moves forward and is the first span of `b` ending at or
    // after `from`. With `b` = [0,3],[4,12], a span [5,9] passes and [5,13] fails. An empty `a` is
    // within anything.
    if (it == outer.end() || it->first > from || it->second < to) return false;
  }
  return true;
}

bool weekly_schedule_within(const WeeklySchedule& a, const WeeklySchedule& b) {
  for (std::size_t i = 0; i < a.weekdays.size(); ++i) {
    if (!daily_schedule_within(a.weekdays[i], b.weekdays[i])) return false;
  }
  return true;
}

bool same_weekly_schedule(const WeeklySchedule& a, const WeeklySchedule& b) {
  for (std::size_t i = 0; i < a.weekdays.size(); ++i) {
    // Comparing canonical forms makes [0,5] plus [6,9] the same as [0,9], whatever the range
    // order.
    if (canonical(a.weekdays[i]) != canonical(b.weekdays[i])) return false;
  }
  return true;
}

bool is_active_at(const WeeklySchedule& schedule, const base::LocalTime& now) {
  // at() throws for a weekday index beyond the seven days.
  const auto& day = schedule.weekdays.at(static_cast<std::size_t>(now.weekday));
  // A leap second (second 60) counts as second 59, so 23:59:60 falls inside a range ending at
  // 23:59:59.
  auto second =
      static_cast<std::uint32_t>(now.hour * 3600 + now.minute * 60 + std::min(now.second, 59));
  // Ranges are tested as stored, both ends inclusive; one whose start is after its end matches no
  // second.
  return std::any_of(day.intervals.begin(), day.intervals.end(), [&](const TimeRange& range) {
    return range.from.seconds <= second && second <= range.to.seconds;
  });
}

bool is_active_now(const WeeklySchedule& schedule, const base::Clock& clock) {
  return is_active_at(schedule, clock.local_now());
}

}  // namespace config::schedule
