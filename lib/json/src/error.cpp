/*
 * Builds JsonError values and the texts embedded in them. Each named constructor formats one fixed
 * message shape and passes it through custom, which sets only the message. display appends "at
 * line L column C" when the error carries a position. The free helpers format the accepted-variant
 * list, the sequence-length expectation and floating-point numbers for these messages, and
 * throw_exception_from_error throws the displayed text as a base::ResultError.
 */
#include "json/error.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json {

// Only the message is set; positions come from the reader, which builds a new positioned JsonError
// from message().
JsonError JsonError::custom(std::string message) {
  JsonError e;
  e.message_ = std::move(message);
  return e;
}

JsonError JsonError::missing_field(std::string_view field) {
  return custom(fmt::format("missing field `{}`", field));
}

JsonError JsonError::duplicate_field(std::string_view field) {
  return custom(fmt::format("duplicate field `{}`", field));
}

JsonError JsonError::unknown_variant(std::string_view found,
                                     std::span<const std::string_view> accepted) {
  return custom(fmt::format("unknown variant `{}`, expected {}", found, expected_names(accepted)));
}

JsonError JsonError::invalid_type(std::string_view found, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonError JsonError::invalid_value(std::string_view found, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", found, expected));
}

JsonError JsonError::invalid_length(std::size_t found, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", found, expected));
}

std::string JsonError::display() const {
  if (!has_position()) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

void JsonError::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("JsonError")
      .field("message", message_)
      .field("line", line_)
      .field("column", column_)
      .finish();
}

// The thrown text is display(), so the position, when there is one, is part of it.
void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

// Examples: none gives "there are no variants"; {a} gives "`a`"; {a, b} gives "`a` or `b`"; {a, b,
// c} gives "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> accepted) {
  switch (accepted.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", accepted[0]);
    case 2:
      return fmt::format("`{}` or `{}`", accepted[0], accepted[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", accepted[i]);
      }
      return out;
    }
  }
}

// Singular only for 1: "1 element in sequence"; 0 and 2 give "0 elements in sequence" and "2
// elements in sequence".
std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", count);
}

std::string float_text(double value) {
  // NaN and the infinities have no digit form and get fixed words.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits and decimal exponent, then laid out as plain decimal
  // (1e-5 <= |v| < 1e16) or exponent form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // std::atoi reads the signed exponent after 'e', e.g. "+03" as 3. Trace for 1234.5: "1.2345e+03"
  // gives digits "12345", n = 5, exp10 = 3, kk = 4, k = -1.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.DIGITS * 10^kk
  const int k = kk - n;      // value = DIGITS * 10^k
  // An integral value of at most 16 digits: pad zeros and add ".0", e.g. 100 ("1e+02", kk = 3, k =
  // 2) gives "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace json
