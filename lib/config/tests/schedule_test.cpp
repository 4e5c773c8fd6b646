/*
 * Tests the schedule model: the parse_time grammar, the text forms of times, the preset weekly
 * schedules, union and containment of daily and weekly schedules, is_active_at and is_active_now,
 * and the YAML form of WeeklySchedule. The helpers t, day and week build schedules from time
 * texts; week gives its first day to the first five entries and its second to the last two.
 * Together the cases fix one rule: ranges count whole seconds with both ends inclusive, fractions
 * are dropped, second 60 counts as second 59, and a range that ends before it starts covers
 * nothing.
 */
#include "config/schedule.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/clock.h"

#include "test_support/scoped_env.h"
#include "yaml_forms.h"

namespace {

using namespace config::schedule;
using Form = config::yaml::Form<WeeklySchedule>;

// This helper unwraps with value(), so it is meant only for texts that the grammar accepts.
TimeOfDay t(std::string_view text) { return config::yaml::parse_time(text).value(); }

DailySchedule day(std::initializer_list<std::pair<const char*, const char*>> ranges) {
  DailySchedule d;
  // Ranges are kept in the order given, unsorted, which the union cases rely on.
  for (auto [from, to] : ranges) d.intervals.push_back(TimeRange{t(from), t(to)});
  return d;
}

WeeklySchedule week(const DailySchedule& weekday, const DailySchedule& weekend) {
  // Entries 0 to 4 get `weekday` and entries 5 and 6 get `weekend`. In the ActiveAt cases, entry 5
  // is the Saturday.
  return WeeklySchedule({weekday, weekday, weekday, weekday, weekday, weekend, weekend});
}

const DailySchedule kNone = {};

TEST(TimeGrammar, AcceptedForms) {
  struct Case {
    const char* text;
    std::uint32_t seconds, nanos;
  };
  // Worked example: "7:5" gives 7*3600 + 5*60 = 25500 seconds. A leap second keeps 86399 seconds
  // and carries the extra second in nanoseconds, so "23:59:60.25" gives 1'250'000'000.
  const Case cases[] = {
      {"00:00:00", 0, 0},
      {"23:59:59", 86399, 0},
      {"7:5", 7 * 3600 + 5 * 60, 0},
      {" 07:05", 7 * 3600 + 5 * 60, 0},
      {"07 : 05 : 00", 7 * 3600 + 5 * 60, 0},
      {"07:05:00 \t", 7 * 3600 + 5 * 60, 0},
      {"08:00:00.5", 28800, 500'000'000},
      {"08:00:00.0000000019", 28800, 1},  // digits after the ninth are dropped
      {"23:59:60", 86399, 1'000'000'000},
      {"23:59:60.25", 86399, 1'250'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = config::yaml::parse_time(c.text);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->seconds, c.seconds);
    EXPECT_EQ(time->nanoseconds, c.nanos);
  }
}

TEST(TimeGrammar, RejectedForms) {
  // Rejected texts include hour 24, minute 60, second 61, fields of three digits, a trailing colon
  // or dot, a space before the fraction, a sign, a letter and a fourth field.
  for (const char* text :
       {"24:00", "7.30", "", "07", "07:", "07:60", "07:05:61", "007:05", "07:005",
        "07:05:", "07:05:00.", "07:05 :00x", "07:05:00 .5", "-1:00", "a7:00", "07:05:00:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(config::yaml::parse_time(text).has_value());
  }
}

TEST(TimeOfDayText, DisplayDropsTheFractionAndDebugKeepsIt) {
  // display truncates the fraction but keeps a leap second as 60.
  EXPECT_EQ(t("08:00:00.5").display(), "08:00:00");
  EXPECT_EQ(t("23:59:60").display(), "23:59:60");
  // debug_text prints the shortest of 3, 6 or 9 fraction digits that holds the value: .5 prints as
  // .500, .000001 stays at 6 digits, .000000007 needs 9, and 60.1 prints as 60.100.
  EXPECT_EQ(base::debug_text(TimeRange{t("08:00:00.5"), t("09:00:00.000001")}),
            "TimeRange { from: 08:00:00.500, to: 09:00:00.000001 }");
  EXPECT_EQ(
      base::debug_text(day({{"1:2:3.000000007", "23:59:60.1"}})),
      "DailySchedule { intervals: [TimeRange { from: 01:02:03.000000007, to: 23:59:60.100 }] }");
}

TEST(Presets, RangesPerDay) {
  // This whole-day range is what the default WeeklySchedule holds on all seven days.
  const auto whole = day({{"00:00:00", "23:59:59"}});
  struct Case {
    const char* name;
    WeeklySchedule schedule;
    WeeklySchedule want;
  };
  const Case cases[] = {
      {"default", WeeklySchedule(), week(whole, whole)},
      {"empty", empty_weekly_schedule(), week(kNone, kNone)},
      {"nightly", nightly_hours_schedule(),
       week(day({{"00:00", "08:00"}}), day({{"00:00", "08:00"}}))},
      {"work hours", work_hours_schedule(), week(day({{"08:00", "17:00"}}), kNone)},
      {"after work", after_work_schedule(), week(day({{"17:00", "23:59:59"}}), kNone)},
      {"weekends", weekends_schedule(), week(kNone, whole)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schedule, c.want);
  }
}

TEST(Union, JoinsOverlappingAndTouchingRangesInWholeSeconds) {
  struct Case {
    const char* what;
    DailySchedule a, b, want;
  };
  // 09:00 and 09:00:01 are adjacent whole seconds, so their ranges join. A one-second gap keeps
  // them apart, and a reversed range such as 18:00 to 06:00 drops out.
  const Case cases[] = {
      {"touching by one second", day({{"08:00", "09:00"}}), day({{"09:00:01", "10:00"}}),
       day({{"08:00", "10:00"}})},
      {"a gap of one second", day({{"08:00", "09:00"}}), day({{"09:00:02", "10:00"}}),
       day({{"08:00", "09:00"}, {"09:00:02", "10:00"}})},
      {"fractions dropped", day({{"08:00:00.7", "09:00:00.9"}}), kNone, day({{"08:00", "09:00"}})},
      {"unsorted and overlapping in one day",
       day({{"12:00", "13:00"}, {"06:00", "12:30"}, {"14:00", "15:00"}}), kNone,
       day({{"06:00", "13:00"}, {"14:00", "15:00"}})},
      {"a range inside another", day({{"06:00", "20:00"}}), day({{"08:00", "09:00"}}),
       day({{"06:00", "20:00"}})},
      {"an empty range covers nothing", day({{"18:00", "06:00"}}), day({{"07:00", "08:00"}}),
       day({{"07:00", "08:00"}})},
      {"a leap second counts as second 59", day({{"23:00", "23:59:60"}}), kNone,
       day({{"23:00", "23:59:59"}})},
      {"both empty", kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_daily_schedules(c.a, c.b), c.want);
    // Each case is also run with the arguments swapped, because the union must not depend on their
    // order.
    EXPECT_EQ(merge_daily_schedules(c.b, c.a), c.want);
  }
}

TEST(Union, OfPresets) {
  // Work hours end at 17:00, the second where after work starts, so the two join into 08:00 to
  // 23:59:59.
  EXPECT_EQ(merge_weekly_schedules(work_hours_schedule(), after_work_schedule()),
            week(day({{"08:00", "23:59:59"}}), kNone));
  auto after_hours = merge_weekly_schedules(
      merge_weekly_schedules(after_work_schedule(), nightly_hours_schedule()), weekends_schedule());
  EXPECT_EQ(after_hours,
            week(day({{"00:00", "08:00"}, {"17:00", "23:59:59"}}), day({{"00:00", "23:59:59"}})));
}

TEST(Containment, OfDaysAndPresets) {
  struct Case {
    const char* what;
    DailySchedule a, b;
    bool within;
  };
  // Containment counts seconds: two touching ranges cover the span between them, and an empty or
  // reversed range lies within anything.
  const Case cases[] = {
      {"empty in empty", kNone, kNone, true},
      {"fraction ignored", day({{"08:00:00.5", "09:00"}}), day({{"08:00:00.9", "09:00"}}), true},
      {"covered by two touching ranges", day({{"08:00", "10:00"}}),
       day({{"08:00", "09:00"}, {"09:00:01", "10:00"}}), true},
      {"a gap in between", day({{"08:00", "10:00"}}),
       day({{"08:00", "09:00"}, {"09:00:02", "10:00"}}), false},
      {"sticks out by a second", day({{"08:00", "17:00:01"}}), day({{"08:00", "17:00"}}), false},
      {"second range not covered", day({{"08:00", "09:00"}, {"20:00", "21:00"}}),
       day({{"07:00", "12:00"}}), false},
      {"empty range lies anywhere", day({{"18:00", "06:00"}}), kNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(daily_schedule_within(c.a, c.b), c.within);
  }

  // Every range of the work hours lies inside the whole day, but the whole day does not lie inside
  // the work hours.
  EXPECT_TRUE(weekly_schedule_within(work_hours_schedule(), WeeklySchedule()));
  EXPECT_FALSE(weekly_schedule_within(WeeklySchedule(), work_hours_schedule()));
  for (const auto& s :
       {WeeklySchedule(), empty_weekly_schedule(), work_hours_schedule(), weekends_schedule()}) {
    EXPECT_TRUE(weekly_schedule_within(empty_weekly_schedule(), s));
  }
  auto after_hours = merge_weekly_schedules(
      merge_weekly_schedules(after_work_schedule(), nightly_hours_schedule()), weekends_schedule());
  EXPECT_TRUE(weekly_schedule_within(after_work_schedule(), after_hours));
  EXPECT_TRUE(weekly_schedule_within(nightly_hours_schedule(), after_hours));
  EXPECT_TRUE(weekly_schedule_within(weekends_schedule(), after_hours));
  EXPECT_FALSE(weekly_schedule_within(work_hours_schedule(), after_hours));
}

TEST(SameSchedule, ComparesTheSecondsCovered) {
  EXPECT_TRUE(same_weekly_schedule(WeeklySchedule(), WeeklySchedule()));
  // Dropping the fraction ends the second range at 12:00:00, so together the two ranges cover
  // every second of the day. The weekend's inner range adds nothing. The schedule therefore covers
  // the same seconds as the default while comparing unequal as stored.
  auto split = week(day({{"12:00:01", "23:59:59"}, {"00:00", "12:00:00.9"}}),
                    day({{"00:00", "23:59:59"}, {"01:00", "02:00"}}));
  EXPECT_TRUE(same_weekly_schedule(split, WeeklySchedule()));
  EXPECT_NE(split, WeeklySchedule());
  EXPECT_FALSE(same_weekly_schedule(work_hours_schedule(), WeeklySchedule()));
  EXPECT_FALSE(same_weekly_schedule(WeeklySchedule(), work_hours_schedule()));
  // 18:00 to 18:00 covers that one second, so it differs from empty; 18:00 to 06:00 covers none.
  EXPECT_FALSE(
      same_weekly_schedule(empty_weekly_schedule(), week(kNone, day({{"18:00", "18:00"}}))));
  EXPECT_TRUE(
      same_weekly_schedule(empty_weekly_schedule(), week(kNone, day({{"18:00", "06:00"}}))));
}

TEST(ActiveAt, WholeSecondsBothEndsInclusive) {
  // The helper moves the leap second back into the clock's second field. For "23:59:60.5", parse
  // gives 86399 seconds and 1'500'000'000 nanoseconds, which becomes 23:59, second 59+1=60 and
  // nanosecond 500'000'000.
  auto at = [](int weekday, const char* time) {
    auto tod = t(time);
    base::LocalTime local;
    local.weekday = weekday;
    local.hour = static_cast<int>(tod.seconds / 3600);
    local.minute = static_cast<int>(tod.seconds / 60 % 60);
    local.second = static_cast<int>(tod.seconds % 60 + tod.nanoseconds / 1'000'000'000);
    local.nanosecond = tod.nanoseconds % 1'000'000'000;
    return local;
  };
  const WeeklySchedule always;
  const auto work = work_hours_schedule();
  const auto noon = week(day({{"12:00", "12:00"}}), kNone);
  const auto reversed = week(day({{"18:00", "06:00"}}), day({{"18:00", "06:00"}}));
  const auto leap = week(day({{"23:00", "23:59:60"}}), kNone);
  struct Case {
    const char* what;
    // Cases hold the schedule by reference, so the locals above must outlive the array.
    const WeeklySchedule& schedule;
    base::LocalTime now;
    bool active;
  };
  // An end second is covered through its last nanosecond, so 17:00:00.000000001 is active and
  // 17:00:01 is not.
  const Case cases[] = {
      {"always at midnight", always, at(0, "00:00:00"), true},
      {"always at 23:59:59", always, at(6, "23:59:59"), true},
      {"always in the last fraction of the day", always, at(6, "23:59:59.999999999"), true},
      {"work hours start", work, at(0, "08:00:00"), true},
      {"just before work hours", work, at(0, "07:59:59.999999999"), false},
      {"work hours end, within its second", work, at(4, "17:00:00.000000001"), true},
      {"after work hours", work, at(4, "17:00:01"), false},
      {"work hours on a Saturday", work, at(5, "12:00"), false},
      {"equal ends: that second", noon, at(1, "12:00:00"), true},
      {"equal ends: within that second", noon, at(1, "12:00:00.5"), true},
      {"equal ends: the next second", noon, at(1, "12:00:01"), false},
      {"reversed range late", reversed, at(2, "23:00"), false},
      {"reversed range early", reversed, at(2, "01:00"), false},
      {"leap second end covers the last second", leap, at(3, "23:59:59.9"), true},
      {"a leap second of the clock counts as second 59", always, at(6, "23:59:60.5"), true},
      {"a leap second of the clock inside the range", work, at(0, "16:59:60"), true},
      {"empty day", empty_weekly_schedule(), at(3, "12:00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_active_at(c.schedule, c.now), c.active);
  }
}

TEST(ActiveNow, UsesTheLocalTimeZone) {
  test_support::ScopedEnv env;
  env.set("TZ", "UTC-2");  // two hours east of UTC
  ::tzset();
  // Monday 2026-12-14 06:30:00 UTC is 08:30 local time.
  base::VirtualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1797229800)));
  // is_active_now reads the virtual clock and converts its time with the process's local zone set
  // above.
  EXPECT_TRUE(is_active_now(work_hours_schedule(), clock));
  // Nine hours later is outside the 08:00 to 17:00 work hours.
  clock.advance(std::chrono::hours(9));  // 17:30 local time
  EXPECT_FALSE(is_active_now(work_hours_schedule(), clock));
  // TZ is unset and tzset is called again, so later tests convert with the default zone again.
  env.unset("TZ");
  ::tzset();
}

TEST(ScheduleYaml, WritesTheFileLayout) {
  // Every time is written quoted with all three fields, once for each of the seven days.
  std::string always = "---\nweekdays:\n";
  for (int i = 0; i < 7; ++i) {
    always += "  - intervals:\n      - from: \"00:00:00\"\n        to: \"23:59:59\"\n";
  }
  EXPECT_EQ(Form::write(WeeklySchedule()).value(), always);

  // Write drops the fraction (08:00:00.5 becomes "08:00:00") but keeps 23:59:60, so the schedule
  // read back differs from `mixed` only at that end.
  auto mixed = week(day({{"00:00", "08:00:00.5"}, {"17:00", "23:59:60"}}), kNone);
  std::string want = "---\nweekdays:\n";
  for (int i = 0; i < 5; ++i) {
    want +=
        "  - intervals:\n"
        "      - from: \"00:00:00\"\n        to: \"08:00:00\"\n"
        "      - from: \"17:00:00\"\n        to: \"23:59:60\"\n";
  }
  // A day without ranges is written as a flow "intervals: []".
  want += "  - intervals: []\n  - intervals: []\n";
  EXPECT_EQ(Form::write(mixed).value(), want);

  auto back = Form::read(want).value();
  EXPECT_EQ(back, week(day({{"00:00", "08:00"}, {"17:00", "23:59:60"}}), kNone));
}

TEST(ScheduleYaml, ReadsOtherForms) {
  struct Case {
    const char* what;
    std::string text;
    WeeklySchedule want;
  };
  // The remaining six days mix block mappings, flow mappings and the sequence form [[]] of an
  // empty day.
  const std::string six_empty =
      "  - intervals: []\n  - [[]]\n  - [[]]\n  - {intervals: []}\n  - intervals: []\n  - "
      "intervals: []\n";
  // Each record may be a sequence of its fields in order: a day as [intervals] and a range as
  // [from, to]. Extra keys are skipped and aliases are expanded.
  const Case cases[] = {
      {"plain times and extra keys",
       "weekdays:\n  - note: x\n    intervals:\n      - {from: 8:00, to: '17:00', by: me}\n" +
           six_empty + "comment: hi\n",
       WeeklySchedule({day({{"08:00", "17:00"}}), kNone, kNone, kNone, kNone, kNone, kNone})},
      {"sequence forms of all three records",
       "- - [[[\"08:00\", \"09:00\"]]]\n  - [[]]\n  - [[]]\n  - [[]]\n  - [[]]\n  - [[]]\n  - "
       "[[]]\n",
       WeeklySchedule({day({{"08:00", "09:00"}}), kNone, kNone, kNone, kNone, kNone, kNone})},
      {"aliases", "weekdays: [&d {intervals: [[\"1:00\", \"2:00\"]]}, *d, *d, *d, *d, *d, *d]\n",
       week(day({{"01:00", "02:00"}}), day({{"01:00", "02:00"}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = Form::read(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, c.want);
  }
}

TEST(ScheduleYaml, FormatErrors) {
  // The helper builds a weekdays list of n empty days, since exactly seven are required.
  auto days = [](int n) {
    std::string text = "weekdays:\n";
    for (int i = 0; i < n; ++i) text += "  - intervals: []\n";
    return text;
  };
  // Format errors include a wrong day count, missing or repeated keys, times outside the grammar,
  // a wrong field count, a second document, an unknown alias and nesting 200 levels deep.
  const std::pair<const char*, std::string> cases[] = {
      {"six days", days(6)},
      {"eight days", days(8)},
      {"no weekdays", "other: 1\n"},
      {"weekdays twice", days(7) + "weekdays: []\n"},
      {"intervals missing", "weekdays: [{}, [], [], [], [], [], []]\n"},
      {"intervals twice", "weekdays: [{intervals: [], intervals: []}, [], [], [], [], [], []]\n"},
      {"to missing", "weekdays: [[[{from: '1:00'}]], [[]], [[]], [[]], [[]], [[]], [[]]]\n"},
      {"from twice",
       "weekdays: [[[{from: '1:00', from: '2:00', to: '3:00'}]], [[]], [[]], [[]], [[]], [[]], "
       "[[]]]\n"},
      {"24:00", "weekdays: [[[['1:00', '24:00']]], [[]], [[]], [[]], [[]], [[]], [[]]]\n"},
      {"7.30", "weekdays: [[[['7.30', '8:00']]], [[]], [[]], [[]], [[]], [[]], [[]]]\n"},
      {"a range of three",
       "weekdays: [[[['1:00', '2:00', '3:00']]], [[]], [[]], [[]], [[]], [[]], [[]]]\n"},
      {"a time that is a list",
       "weekdays: [[[[['1:00'], '2:00']]], [[]], [[]], [[]], [[]], [[]], [[]]]\n"},
      {"not YAML", "weekdays: [\n"},
      {"two documents", days(7) + "---\n" + days(7)},
      {"empty file", ""},
      {"only the marker", "---\n"},
      {"unknown alias", "weekdays: *nowhere\n"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(Form::read(text).has_value());
  }
}

}  // namespace
