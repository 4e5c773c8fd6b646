// 128-bit universally unique identifiers: parsing of the four text forms, the
// lower-case hyphenated text, and random version-4 identifiers.
#pragma once

#include <boost/assert/source_location.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class DebugFormatter;

// Why a text is not a UUID; `display()` is the description, for example
// "invalid length: expected length 32 for simple format, found 5". The first failing
// check is reported, in this order: characters (the first that is neither a hexadecimal
// digit nor a hyphen, at its position counted in characters from 1 over the whole text,
// "urn:uuid:" or the opening brace included), the simple form's length, the number of
// groups, the length of each group (groups counted from 0).
class UuidError {
 public:
  enum class Kind : std::uint8_t {
    // A character that is neither a hexadecimal digit nor a hyphen.
    InvalidCharacter,
    // Digits only, but not 32 of them.
    SimpleLength,
    // Not five hyphen-separated groups.
    GroupCount,
    // Five groups, one of the wrong length.
    GroupLength,
    // Anything else.
    Other,
  };

  // "failed to parse a UUID". (Results need a default error.)
  UuidError() = default;

  // `found` is the offending character (UTF-8), `position` its 1-based position.
  static UuidError invalid_character(std::string found, std::size_t position);
  static UuidError simple_length(std::size_t length);
  static UuidError group_count(std::size_t count);
  // `group` counts from 0.
  static UuidError group_length(std::size_t group, std::size_t expected, std::size_t found);
  static UuidError other();

  Kind kind() const { return kind_; }
  std::string display() const;
  // `UuidError("<display text>")`.
  void debug_fmt(DebugFormatter& f) const;
  friend bool operator==(const UuidError&, const UuidError&) = default;

 private:
  UuidError(Kind kind, std::size_t a, std::size_t b, std::size_t c, std::string found)
      : kind_(kind), a_(a), b_(b), c_(c), found_(std::move(found)) {}
  Kind kind_ = Kind::Other;
  std::size_t a_ = 0, b_ = 0, c_ = 0;
  std::string found_;
};

[[noreturn]] void throw_exception_from_error(const UuidError& e, const boost::source_location& loc);

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID 00000000-0000-0000-0000-000000000000.
  constexpr Uuid() : bytes_{} {}
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static constexpr Uuid nil() { return Uuid(); }

  // Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces,
  // and that form after "urn:uuid:"; digits in either case.
  static Result<Uuid, UuidError> parse(std::string_view text);

  // A random version-4 UUID from the operating system's random source. Thread-safe.
  static Uuid new_v4();

  // The bytes in the order of the text form: bytes()[0] is the first two digits.
  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid(); }

  // Lower-case hyphenated: "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9".
  std::string to_string() const;
  std::string display() const { return to_string(); }
  // The hyphenated text, bare (not quoted).
  void debug_fmt(DebugFormatter& f) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

}  // namespace base
