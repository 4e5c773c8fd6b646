/*
 * Tests the RFC 3339 reader and the sixty-second grace check built on it. parse_rfc3339 turns text
 * into a UtcInstant (whole seconds since the Unix epoch plus nanoseconds) or into a TimeParseError
 * of one of four kinds. past_grace_period weighs such an instant against a wall time, which the
 * tests take from a base::VirtualClock moved by exact amounts. to_utc_instant turns those wall
 * times back into instants for comparison.
 */
#include "engine/finished_at.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace engine {
namespace {

using Kind = TimeParseError::Kind;

TEST(ParseRfc3339, ReadsTheUtcInstant) {
  struct Case {
    std::string text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  for (const Case& c : {
           // The offset is subtracted to reach UTC, so 12:00+02:00 and 08:30-01:30 both give
           // 10:00Z, 1712656800. Lowercase t and z, a space separator and the Unicode minus sign
           // are accepted. Digits past the ninth of a fraction are dropped, so .123456789123 keeps
           // 123456789. The leap second 23:59:60 reads as the next midnight, and 23:59:59+23:59 on
           // a leap day lands 86340 s before the same clock time in UTC.
           Case{"1970-01-01T00:00:00Z", 0, 0},
           Case{"2024-04-09T10:00:00Z", 1712656800, 0},
           Case{"2024-04-09T12:00:00+02:00", 1712656800, 0},
           Case{"2024-04-09t08:30:00-01:30", 1712656800, 0},
           Case{"2024-04-09 08:30:00\u221201:30", 1712656800, 0},
           Case{"2024-04-09T10:00:00.5z", 1712656800, 500'000'000},
           Case{"2024-04-09T10:00:00.123456789123Z", 1712656800, 123'456'789},
           Case{"2024-02-29T23:59:59.000000001+23:59", 1709251199 - 86340, 1},
           Case{"0001-01-01T00:00:00Z", -62135596800, 0},
           Case{"2016-12-31T23:59:60Z", 1483228800, 0},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, (UtcInstant{c.seconds, c.nanos}));
  }
}

TEST(ParseRfc3339, RefusesWithTheFourTexts) {
  struct Case {
    std::string text;
    Kind kind;
  };
  for (const Case& c : {
           // TooShort means the text stops before a needed part. Invalid means a wrong character
           // or shape, such as a two-digit year or an offset without its colon. OutOfRange means a
           // field past its bounds, including 29 February of a common year and a second of 61.
           // TooLong means anything after a whole time, even one space.
           Case{"", Kind::TooShort},
           Case{"2024-04-09T10:11:12", Kind::TooShort},
           Case{"2024-04-09T10:11:12.", Kind::TooShort},
           Case{"2024-04-09T10:11:12+02", Kind::TooShort},
           Case{"2024-04", Kind::TooShort},
           Case{"2024-04-09X10:11:12Z", Kind::Invalid},
           Case{"2024-O4-09T10:11:12Z", Kind::Invalid},
           Case{"24-04-09T10:11:12Z", Kind::Invalid},
           Case{"2024-04-09T10:11:12.xZ", Kind::Invalid},
           Case{"2024-04-09T10:11:12+0200", Kind::Invalid},
           Case{"2024-04-09T10:11:12 UTC", Kind::Invalid},
           Case{"2024-04-09T24:00:00Z", Kind::OutOfRange},
           Case{"2024-04-09T10:60:00Z", Kind::OutOfRange},
           Case{"2024-04-09T10:00:61Z", Kind::OutOfRange},
           Case{"2024-13-09T10:00:00Z", Kind::OutOfRange},
           Case{"2023-02-29T10:00:00Z", Kind::OutOfRange},
           Case{"2024-04-00T10:00:00Z", Kind::OutOfRange},
           Case{"2024-04-09T10:00:00+24:00", Kind::OutOfRange},
           Case{"2024-04-09T10:00:00-23:60", Kind::OutOfRange},
           Case{"2024-04-09T10:00:00Z ", Kind::TooLong},
           Case{"2024-04-09T10:00:00+02:00 more", Kind::TooLong},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_error());
    EXPECT_EQ(parsed.error(), TimeParseError(c.kind));
  }
  EXPECT_EQ(TimeParseError(Kind::TooShort).display(), "premature end of input");
  EXPECT_EQ(TimeParseError(Kind::Invalid).display(), "input contains invalid characters");
  EXPECT_EQ(TimeParseError(Kind::OutOfRange).display(), "input is out of range");
  EXPECT_EQ(TimeParseError(Kind::TooLong).display(), "trailing input");
}

TEST(PastGracePeriod, ExactlySixtySecondsStaysOnVirtualTime) {
  base::VirtualClock clock;
  UtcInstant finished = parse_rfc3339("2023-12-31T23:59:00Z").value();
  // The assertion pins the virtual clock's start at 2024-01-01T00:00:00Z, exactly 60 s after
  // finished.
  ASSERT_EQ(finished, to_utc_instant(clock.wall_now() - std::chrono::seconds(60)));

  // Exactly 60 s elapsed is still inside the period; only one nanosecond more is past it.
  EXPECT_FALSE(past_grace_period(finished, clock.wall_now()).value());
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(past_grace_period(finished, clock.wall_now()).value());

  UtcInstant just_now = to_utc_instant(clock.wall_now());
  EXPECT_FALSE(past_grace_period(just_now, clock.wall_now()).value());  // zero elapsed

  // This instant is finished plus 1.999999999 s, which tests the borrow across the seconds field.
  // The next advance leaves 59.000000002 s elapsed and the one after exactly 60 s, so only the
  // last nanosecond crosses.
  UtcInstant fraction{finished.seconds + 1, 999'999'999};
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(past_grace_period(fraction, clock.wall_now()).value());
  clock.advance(std::chrono::nanoseconds(999'999'998));  // exactly 60 s after the fraction
  EXPECT_FALSE(past_grace_period(fraction, clock.wall_now()).value());
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(past_grace_period(fraction, clock.wall_now()).value());
}

TEST(PastGracePeriod, FutureAndZeroTimes) {
  base::VirtualClock clock;
  UtcInstant future = to_utc_instant(clock.wall_now() + std::chrono::seconds(5));
  auto verdict = past_grace_period(future, clock.wall_now());
  ASSERT_TRUE(verdict.has_error());
  // A finish five seconds ahead of now is an error rather than a verdict; once 66 s pass it lies
  // 61 s back and is past the period.
  EXPECT_EQ(verdict.error().display(), "Source duration value is out of range for the target type");
  clock.advance(std::chrono::seconds(66));
  EXPECT_TRUE(past_grace_period(future, clock.wall_now()).value());

  // The year-1 instant lies far back and reads as past the period.
  EXPECT_TRUE(
      past_grace_period(parse_rfc3339("0001-01-01T00:00:00Z").value(), clock.wall_now()).value());
}

TEST(ToUtcInstant, TimesBeforeTheEpochKeepNanosPositive) {
  base::Clock::WallTime t{std::chrono::nanoseconds(-1)};
  // One nanosecond before the epoch floors to second -1, keeping nanos within 0 to 999999999.
  EXPECT_EQ(to_utc_instant(t), (UtcInstant{-1, 999'999'999}));
}

}  // namespace
}  // namespace engine
