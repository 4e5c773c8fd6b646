// The JSON reader's error: the message text and, for faults found while the reply's text
// was scanned, the line and column where the fault was found.
//
// Position convention: `line` counts from 1; `column` is the number of bytes from the
// start of that line up to and including the byte at which the fault was detected (at the
// end of the text: up to the end). So a syntax fault stands at its offending byte; a value
// of the wrong kind or an unknown tag at the value's last byte (an array or object, which
// is not read further, at its opening bracket); a duplicate key at the key's closing quote;
// a missing field or a short array at the closing brace or bracket; "trailing characters"
// at the first byte after the value; "recursion limit exceeded" at the opening bracket of
// the 128th level.
// Errors found in held-back content (`Value`) carry no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>

#include "base/debug.h"
#include "base/result.h"

namespace json {

class JsonError {
 public:
  JsonError() = default;
  // An error with its position (line from 1).
  JsonError(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  // An error without position, with the given message.
  static JsonError custom(std::string message);
  // "missing field `{}`"
  static JsonError missing_field(std::string_view field);
  // "duplicate field `{}`"
  static JsonError duplicate_field(std::string_view field);
  // "unknown variant `{}`, expected {}" with the accepted names listed (see expected_names).
  static JsonError unknown_variant(std::string_view found,
                                   std::span<const std::string_view> accepted);
  // "invalid type: {}, expected {}"; `found` is a description such as value_description().
  static JsonError invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {}, expected {}"
  static JsonError invalid_value(std::string_view found, std::string_view expected);
  // "invalid length {}, expected {}"
  static JsonError invalid_length(std::size_t found, std::string_view expected);

  // The message without position.
  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // The message, followed by " at line {} column {}" when the error has a position.
  std::string display() const;
  // JsonError { message: "...", line: 1, column: 5 } (line and column 0 without position).
  void debug_fmt(base::DebugFormatter& f) const;

  bool operator==(const JsonError&) const = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

[[noreturn]] void throw_exception_from_error(const JsonError& e, const boost::source_location&);

// The accepted names of an unknown-variant message: "`A`", "`A` or `B`",
// "one of `A`, `B`, `C`".
std::string expected_names(std::span<const std::string_view> accepted);

// "N elements in sequence" ("1 element in sequence"): what an over-long array expected.
std::string elements_in_sequence(std::size_t count);

// "floating point `{}`": the shortest text that reads back as `value`, in plain decimal
// (with ".0" for whole numbers) from 1e-5 up to below 1e16, in exponent form beyond.
std::string float_text(double value);

template <class T>
using Result = base::Result<T, JsonError>;
using Status = base::Result<void, JsonError>;

}  // namespace json
