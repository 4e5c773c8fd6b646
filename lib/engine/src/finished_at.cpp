// The engine's finish times and the grace period after them.
#include "engine/finished_at.h"

#include <chrono>
#include <string_view>

namespace engine {
namespace {

using Kind = TimeParseError::Kind;

// A name shown as it stands, not as a quoted text.
struct Bare {
  std::string_view text;
  void debug_fmt(base::DebugFormatter& f) const { f.write(text); }
};

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls last in its year, and January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Floor division, so a negative year still lands in the era at or below it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12 for the kDays index; parse_rfc3339 range-checks the month before calling.
  // 2000 is a leap year, but 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// A cursor over the text that fails with the kind the first misfit calls for.
class TimeCursor {
 public:
  explicit TimeCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // No bound check is made here; callers test at_end first.
  char peek() const { return text_[pos_]; }
  void skip(std::size_t n = 1) { pos_ += n; }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // Exactly `width` digits.
  base::Result<unsigned, TimeParseError> digits(std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // Running out of text gives TooShort and a non-digit gives Invalid, so "202" at width 4
      // fails TooShort while "20x1" fails Invalid.
      if (at_end()) return TimeParseError(Kind::TooShort);
      char c = peek();
      if (c < '0' || c > '9') return TimeParseError(Kind::Invalid);
      value = value * 10 + static_cast<unsigned>(c - '0');
      skip();
    }
    return value;
  }

  // A field of `width` digits within [lo, hi].
  base::Result<unsigned, TimeParseError> field(std::size_t width, unsigned lo, unsigned hi) {
    auto v = digits(width);
    // The range is checked only when the digits parsed; a digit error passes through unchanged.
    if (v && (*v < lo || *v > hi)) return TimeParseError(Kind::OutOfRange);
    return v;
  }

  base::Result<void, TimeParseError> expect(char c) {
    if (at_end()) return TimeParseError(Kind::TooShort);
    if (peek() != c) return TimeParseError(Kind::Invalid);
    skip();
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Binds var to the success value or returns the error from the enclosing function; each use needs
// a distinct var because var##_r stays in scope.
#define VORN_TRY_ASSIGN(var, expr)      \
  auto var##_r = (expr);                \
  if (!var##_r) return var##_r.error(); \
  auto var = *var##_r
// The do/while makes the macro one statement and scopes try_r so that it can be reused.
#define VORN_TRY(expr)                \
  do {                                \
    auto try_r = (expr);              \
    if (!try_r) return try_r.error(); \
  } while (false)

}  // namespace

void UtcInstant::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("UtcInstant").field("seconds", seconds).field("nanos", nanos).finish();
}

std::string TimeParseError::display() const {
  switch (kind_) {
    case Kind::TooShort:
      return "premature end of input";
    case Kind::Invalid:
      return "input contains invalid characters";
    case Kind::OutOfRange:
      return "input is out of range";
    case Kind::TooLong:
      break;
  }
  // TooLong leaves the switch and lands here.
  return "trailing input";
}

void TimeParseError::debug_fmt(base::DebugFormatter& f) const {
  // Indexed by the kind's integer value, so this relies on the kinds having the values 0 to 3 in
  // this order.
  static constexpr std::string_view kNames[] = {"TooShort", "Invalid", "OutOfRange", "TooLong"};
  f.debug_tuple("TimeParseError").field(Bare{kNames[static_cast<int>(kind_)]}).finish();
}

void throw_exception_from_error(const TimeParseError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

base::Result<UtcInstant, TimeParseError> parse_rfc3339(std::string_view text) {
  TimeCursor r(text);
  VORN_TRY_ASSIGN(year, r.digits(4));
  VORN_TRY(r.expect('-'));
  VORN_TRY_ASSIGN(month, r.field(2, 1, 12));
  VORN_TRY(r.expect('-'));
  // The day's bound depends on the parsed year and month: 2023-02-29 is OutOfRange, while
  // 2024-02-29 passes.
  VORN_TRY_ASSIGN(day, r.field(2, 1, days_in_month(year, month)));
  if (r.at_end()) return TimeParseError(Kind::TooShort);
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') {
    return TimeParseError(Kind::Invalid);
  }
  r.skip();
  VORN_TRY_ASSIGN(hour, r.field(2, 0, 23));
  VORN_TRY(r.expect(':'));
  VORN_TRY_ASSIGN(minute, r.field(2, 0, 59));
  VORN_TRY(r.expect(':'));
  // 60 lets a leap second through; it is added as a plain second and so equals the next minute's
  // :00.
  VORN_TRY_ASSIGN(second, r.field(2, 0, 60));

  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    if (r.at_end()) return TimeParseError(Kind::TooShort);
    if (r.peek() < '0' || r.peek() > '9') return TimeParseError(Kind::Invalid);
    // The first fraction digit is worth 10^8 ns, so ".25" gives 250000000. Digits past the ninth
    // meet a scale of 0 and add nothing.
    std::uint32_t scale = 100'000'000;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;
      scale /= 10;
      r.skip();
    }
  }

  if (r.at_end()) return TimeParseError(Kind::TooShort);
  std::int64_t offset = 0;
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.skip();
  } else {
    int sign = 0;
    if (r.peek() == '+') {
      sign = 1;
      r.skip();
    } else if (r.peek() == '-') {
      sign = -1;
      r.skip();
    } else if (r.starts_with("\u2212")) {
      sign = -1;
      r.skip(3);
    } else {
      return TimeParseError(Kind::Invalid);
    }
    VORN_TRY_ASSIGN(off_hour, r.field(2, 0, 23));
    VORN_TRY(r.expect(':'));
    VORN_TRY_ASSIGN(off_minute, r.field(2, 0, 59));
    // The offset is in seconds, east positive: "+02:00" gives 7200, which is subtracted below, so
    // 12:00+02:00 becomes 10:00 UTC.
    offset = sign * (static_cast<std::int64_t>(off_hour) * 3600 + off_minute * 60);
  }
  // Anything after the offset, such as a second "Z", is TooLong.
  if (!r.at_end()) return TimeParseError(Kind::TooLong);

  std::int64_t local = days_from_civil(year, month, day) * 86400 +
                       static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
  return UtcInstant{local - offset, nanos};
}

UtcInstant to_utc_instant(base::Clock::WallTime time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Truncating division leaves a negative remainder before the epoch, so -1500000000 ns becomes
  // seconds -2 and nanos 500000000.
  if (rest < 0) {
    rest += 1'000'000'000;
    seconds -= 1;
  }
  return UtcInstant{seconds, static_cast<std::uint32_t>(rest)};
}

std::string FinishedInFuture::display() const {
  return "Source duration value is out of range for the target type";
}

void FinishedInFuture::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("FinishedInFuture").finish();
}

void throw_exception_from_error(const FinishedInFuture& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

base::Result<bool, FinishedInFuture> past_grace_period(UtcInstant finished,
                                                       base::Clock::WallTime now) {
  UtcInstant current = to_utc_instant(now);
  // A finish time later than now is an error, not false.
  if (current < finished) return FinishedInFuture{};
  UtcInstant limit{finished.seconds + kGracePeriodSeconds, finished.nanos};
  // Strictly after the limit, so a time exactly kGracePeriodSeconds after the finish still gives
  // false.
  return current > limit;
}

}  // namespace engine
