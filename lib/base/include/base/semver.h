// Semantic Versioning 2.0.0 versions: MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD].
#pragma once

#include <boost/assert/source_location.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class DebugFormatter;

// Why a text is not a semantic version. The display form names the text and the fault,
// for example: invalid semantic version "1.2": the patch number is missing.
class VersionError {
 public:
  enum class Kind : std::uint8_t {
    Empty,                // the text is empty
    MissingNumber,        // a number is missing where one must stand
    LeadingZero,          // a number (or numeric pre-release identifier) starts with 0
    NumberTooLarge,       // a number above 18446744073709551615
    UnexpectedCharacter,  // a character not allowed where it stands
    EmptyIdentifier,      // an empty pre-release or build identifier
  };

  // The error of an empty text. (Results need a default error.)
  VersionError() = default;

  // `part` names where the fault lies ("major number", "pre-release", ...); `position`
  // is the fault's 1-based byte position in `input`.
  VersionError(Kind kind, std::string input, std::string part, std::size_t position);

  Kind kind() const { return kind_; }
  const std::string& input() const { return input_; }
  std::size_t position() const { return position_; }

  std::string display() const;
  // `VersionError { kind: MissingNumber, input: "1.2", position: 4 }`.
  void debug_fmt(DebugFormatter& f) const;
  friend bool operator==(const VersionError&, const VersionError&) = default;

 private:
  Kind kind_ = Kind::Empty;
  std::string input_;
  std::string part_;
  std::size_t position_ = 0;
};

[[noreturn]] void throw_exception_from_error(const VersionError& e,
                                             const boost::source_location& loc);

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-", empty when there is no pre-release part.
  std::string pre;
  // Dot-separated identifiers after "+", empty when there is no build metadata.
  std::string build;

  // Strict: no leading "v", no blanks, no leading zeros in numbers.
  static Result<Version, VersionError> parse(std::string_view text);

  // "1.2.3-rc.1+build.5".
  std::string to_string() const;
  std::string display() const { return to_string(); }
  // `Version { major: 1, minor: 2, patch: 3, pre: "rc.1", build: "" }`.
  void debug_fmt(DebugFormatter& f) const;

  // Equal when all five fields are equal: build metadata counts here.
  friend bool operator==(const Version&, const Version&) = default;

  // Precedence as the standard defines it: build metadata is ignored, a pre-release
  // ranks below its release, identifiers compare numerically or in ASCII order.
  static std::weak_ordering precedence(const Version& a, const Version& b);

  // A total order consistent with ==: precedence, then build metadata (identifier by
  // identifier as in pre-release comparison) to break ties.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

}  // namespace base
