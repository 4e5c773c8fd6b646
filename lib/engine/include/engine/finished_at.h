// When a finished container is due for removal: the reading of the engine's finish time
// and the grace period after it.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/debug.h"
#include "base/result.h"

namespace engine {

// An instant in UTC, in whole seconds since the Unix epoch and nanoseconds after them;
// reaches back to year 0, which the engine's zero time (year 1) needs.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 .. 999'999'999

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
  void debug_fmt(base::DebugFormatter& f) const;
};

// Why a time text is not an RFC 3339 date and time.
class TimeParseError {
 public:
  enum class Kind {
    TooShort,    // "premature end of input"
    Invalid,     // "input contains invalid characters"
    OutOfRange,  // "input is out of range"
    TooLong,     // "trailing input"
  };

  // An invalid text (results need a default error).
  TimeParseError() = default;
  explicit TimeParseError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string display() const;
  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const TimeParseError&, const TimeParseError&) = default;

 private:
  Kind kind_ = Kind::Invalid;
};

[[noreturn]] void throw_exception_from_error(const TimeParseError& e,
                                             const boost::source_location&);

// Reads `text` whole as a strict RFC 3339 date and time ("2024-04-09T12:00:00.5+02:00";
// "T", "t" or a blank between date and time; "Z", "z" or an offset with "+", "-" or
// U+2212 up to 23:59) and gives the UTC instant it denotes. Digits of a fraction beyond
// the ninth are read and dropped. A leap second (second 60) counts as the first second
// of the next minute.
base::Result<UtcInstant, TimeParseError> parse_rfc3339(std::string_view text);

// The instant of a wall-clock time point of the clock seam.
UtcInstant to_utc_instant(base::Clock::WallTime time);

// A finish time that lies after the current time.
struct FinishedInFuture {
  // "Source duration value is out of range for the target type".
  std::string display() const;
  void debug_fmt(base::DebugFormatter& f) const;
  friend bool operator==(const FinishedInFuture&, const FinishedInFuture&) = default;
};

[[noreturn]] void throw_exception_from_error(const FinishedInFuture& e,
                                             const boost::source_location&);

// How long a container is kept after it finished.
inline constexpr std::int64_t kGracePeriodSeconds = 60;

// Whether a container that finished at `finished` is past the grace period at `now`:
// true once more than 60 s have passed (exactly 60 s is not past it, 60 s and 1 ns is),
// compared at nanosecond precision; an error when `finished` lies after `now`.
base::Result<bool, FinishedInFuture> past_grace_period(UtcInstant finished,
                                                       base::Clock::WallTime now);

}  // namespace engine
