// The reading of the engine's finish times on any text, beside a reference written here
// from the grammar (fixed-width fields, "T", "t" or a blank between date and time, a
// fraction of any length, "Z", "z" or an offset with "+", "-" or U+2212) and the civil
// calendar of the standard library: both accept the same texts and give the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/check.h"
#include "engine/finished_at.h"

namespace {

using engine::UtcInstant;

struct Cursor {
  std::string_view rest;
  // The next `n` characters as a decimal number, when they are all digits.
  std::optional<int> digits(std::size_t n) {
    if (rest.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return v;
  }
  bool take(std::string_view s) {
    if (!rest.starts_with(s)) return false;
    rest.remove_prefix(s.size());
    return true;
  }
};

std::optional<UtcInstant> reference(std::string_view text) {
  Cursor c{text};
  const auto year = c.digits(4);
  if (!year || !c.take("-")) return std::nullopt;
  const auto month = c.digits(2);
  if (!month || !c.take("-")) return std::nullopt;
  const auto day = c.digits(2);
  if (!day || !(c.take("T") || c.take("t") || c.take(" "))) return std::nullopt;
  const auto hour = c.digits(2);
  if (!hour || !c.take(":")) return std::nullopt;
  const auto minute = c.digits(2);
  if (!minute || !c.take(":")) return std::nullopt;
  const auto second = c.digits(2);
  if (!second) return std::nullopt;
  std::uint32_t nanos = 0;
  if (c.take(".")) {
    std::size_t n = 0;
    while (!c.rest.empty() && c.rest[0] >= '0' && c.rest[0] <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.rest[0] - '0');
      ++n;
      c.rest.remove_prefix(1);
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (!(c.take("Z") || c.take("z"))) {
    int sign;
    if (c.take("+")) {
      sign = 1;
    } else if (c.take("-") || c.take("\xE2\x88\x92")) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto oh = c.digits(2);
    if (!oh || !c.take(":")) return std::nullopt;
    const auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!c.rest.empty()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return UtcInstant{
      static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset,
      nanos};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = engine::parse_rfc3339(text);
  const auto expected = reference(text);
  fuzz::check(ours.has_value() == expected.has_value(), "accepted by one reading only");
  if (expected) fuzz::check(*ours == *expected, "another instant");
  if (!ours) fuzz::check(!ours.error().display().empty(), "an error without a text");
  return 0;
}
