/*
 * Parses text of the form major.minor.patch, with an optional "-" pre-release and "+" build
 * metadata, into a Version, and orders versions. A Parser walks the text with one cursor, pos_.
 * Each of its steps returns false after recording the first fault in error_, with its kind, the
 * part's name and a position counted from 1, and run returns that stored error.
 * compare_identifiers serves both the pre-release precedence and the build-metadata tie-break of
 * operator<=>.
 */
#include "base/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/debug.h"
#include "base/quoted.h"
#include "base/utf8.h"

namespace base {

VersionError::VersionError(Kind kind, std::string input, std::string part, std::size_t position)
    : kind_(kind), input_(std::move(input)), part_(std::move(part)), position_(position) {}

std::string VersionError::display() const {
  std::string reason;
  switch (kind_) {
    case Kind::Empty:
      reason = "the text is empty";
      break;
    case Kind::MissingNumber:
      reason = fmt::format("the {} is missing", part_);
      break;
    case Kind::LeadingZero:
      reason = fmt::format("the {} at position {} has a leading zero", part_, position_);
      break;
    case Kind::NumberTooLarge:
      reason = fmt::format("the {} at position {} is larger than 18446744073709551615", part_,
                           position_);
      break;
    case Kind::UnexpectedCharacter: {
      // position_ counts from 1, so position_ - 1 is the byte offset of the offending character.
      const std::string_view rest = std::string_view(input_).substr(position_ - 1);
      char32_t cp;
      // decode_utf8 gives 0 for a malformed byte, and taking at least 1 then quotes that single
      // byte. For example, "1.2.x" fails at position 5 in the patch number, and rest is "x".
      const std::size_t len = std::max<std::size_t>(decode_utf8(rest, cp), 1);
      reason = fmt::format("unexpected character {} at position {} in the {}",
                           base::quoted(rest.substr(0, len)), position_, part_);
      break;
    }
    case Kind::EmptyIdentifier:
      reason = fmt::format("empty identifier at position {} in the {}", position_, part_);
      break;
  }
  return fmt::format("invalid semantic version {}: {}", base::quoted(input_), reason);
}

namespace {
// A name printed bare, as enumeration cases print.
struct CaseName {
  std::string_view name;
  void debug_fmt(DebugFormatter& f) const { f.write(name); }
};
}  // namespace

void VersionError::debug_fmt(DebugFormatter& f) const {
  // Indexed by kind_'s underlying value, so the entries must stay in the order of Kind's values.
  static constexpr std::string_view kNames[] = {
      "Empty",          "MissingNumber",       "LeadingZero",
      "NumberTooLarge", "UnexpectedCharacter", "EmptyIdentifier"};
  f.debug_struct("VersionError")
      .field("kind", CaseName{kNames[static_cast<int>(kind_)]})
      .field("input", input_)
      .field("position", position_)
      .finish();
}

// Raises the error as a ResultError carrying display()'s text; the source location is not used.
void throw_exception_from_error(const VersionError& e, const boost::source_location&) {
  throw ResultError(e.display());
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view id) {
  for (char c : id) {
    if (!is_digit(c)) return false;
  }
  // An empty identifier is not numeric.
  return !id.empty();
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version, VersionError> run() {
    if (text_.empty()) return fail(VersionError::Kind::Empty, "", 0);
    Version v;
    if (!number("major number", v.major)) return *error_;
    if (!dot("minor number")) return *error_;
    if (!number("minor number", v.minor)) return *error_;
    if (!dot("patch number")) return *error_;
    if (!number("patch number", v.patch)) return *error_;
    // Pre-release identifiers may themselves contain '-': "1.2.3-a-b" has the pre-release "a-b".
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      if (!identifiers("pre-release", true, v.pre)) return *error_;
    }
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      if (!identifiers("build metadata", false, v.build)) return *error_;
    }
    // Text left over is blamed on the last part read. For example, "1.2.3 " gives an unexpected
    // character at position 6 in the patch number.
    if (pos_ < text_.size()) {
      const char* part = !v.build.empty() ? "build metadata"
                         : !v.pre.empty() ? "pre-release"
                                          : "patch number";
      return fail(VersionError::Kind::UnexpectedCharacter, part, pos_ + 1);
    }
    return v;
  }

 private:
  // Stores the error so that bool-returning steps can leave it for run, and also returns it for
  // run's direct use.
  VersionError fail(VersionError::Kind kind, std::string part, std::size_t position) {
    error_.emplace(kind, std::string(text_), std::move(part), position);
    return *error_;
  }

  bool number(const char* part, std::uint64_t& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // With no digits, a character other than '.' is unexpected; '.' or the end means the number is
    // missing. For example, "1..2" reports the minor number missing at position 3.
    if (pos_ == start) {
      if (pos_ < text_.size() && text_[pos_] != '.') {
        fail(VersionError::Kind::UnexpectedCharacter, part, pos_ + 1);
      } else {
        fail(VersionError::Kind::MissingNumber, part, pos_ + 1);
      }
      return false;
    }
    // A lone "0" is allowed, but "01.2.3" reports a leading zero at position 1.
    if (pos_ - start > 1 && text_[start] == '0') {
      fail(VersionError::Kind::LeadingZero, part, start + 1);
      return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = start; i < pos_; ++i) {
      const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
      // value * 10 + digit fits only if value <= (UINT64_MAX - digit) / 10. For example,
      // 18446744073709551615 passes, while 18446744073709551616 fails on its last digit.
      if (value > (UINT64_MAX - digit) / 10) {
        fail(VersionError::Kind::NumberTooLarge, part, start + 1);
        return false;
      }
      value = value * 10 + digit;
    }
    out = value;
    return true;
  }

  // The "." before the minor and the patch number.
  bool dot(const char* next_part) {
    // At the end of the text, the next number is missing one past the end. For example, "1.2"
    // reports the patch number missing at position 4.
    if (pos_ == text_.size()) {
      fail(VersionError::Kind::MissingNumber, next_part, pos_ + 1);
      return false;
    }
    if (text_[pos_] != '.') {
      // A wrong character after a number is blamed on the number just read. For example, "1x.2.3"
      // gives an unexpected character at position 2 in the major number.
      fail(VersionError::Kind::UnexpectedCharacter,
           std::string_view(next_part) == "minor number" ? "major number" : "minor number",
           pos_ + 1);
      return false;
    }
    ++pos_;
    return true;
  }

  // Reads dot-separated identifiers; out receives the whole span, without the leading '-' or '+'.
  bool identifiers(const char* part, bool pre_release, std::string& out) {
    const std::size_t start = pos_;
    while (true) {
      const std::size_t id_start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      const std::string_view id = text_.substr(id_start, pos_ - id_start);
      // "1.2.3-a..b" reports an empty identifier at position 9, and "1.2.3-" at position 7. A '+'
      // straight after '-' also counts as empty.
      if (id.empty()) {
        if (pos_ < text_.size() && text_[pos_] != '.' && text_[pos_] != '+') {
          fail(VersionError::Kind::UnexpectedCharacter, part, pos_ + 1);
        } else {
          fail(VersionError::Kind::EmptyIdentifier, part, pos_ + 1);
        }
        return false;
      }
      // Only numeric pre-release identifiers are held to this. Build metadata may be "001", and
      // "0a" is not numeric.
      if (pre_release && id.size() > 1 && id[0] == '0' && is_numeric(id)) {
        fail(VersionError::Kind::LeadingZero, "numeric pre-release identifier", id_start + 1);
        return false;
      }
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    out = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<VersionError> error_;
};

// Compares dot-separated identifiers as pre-release identifiers are compared.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  // Identifiers are compared pair by pair. A numeric one ranks below an alphanumeric one, and when
  // all shared pairs are equal, the side with more identifiers ranks higher, as "alpha" <
  // "alpha.1". Two empty strings are equal.
  while (!a.empty() && !b.empty()) {
    const std::size_t ea = std::min(a.find('.'), a.size());
    const std::size_t eb = std::min(b.find('.'), b.size());
    const std::string_view ia = a.substr(0, ea);
    const std::string_view ib = b.substr(0, eb);
    const bool na = is_numeric(ia);
    const bool nb = is_numeric(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // Without leading zeros a longer number is a larger one. (Build identifiers may
      // carry leading zeros; they are compared after stripping them.)
      const std::string_view sa = ia.substr(std::min(ia.find_first_not_of('0'), ia.size() - 1));
      const std::string_view sb = ib.substr(std::min(ib.find_first_not_of('0'), ib.size() - 1));
      c = sa.size() <=> sb.size();
      if (c == 0) c = sa <=> sb;
      if (c == 0) c = ia <=> ib;
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Alphanumeric identifiers compare bytewise, as "alpha" < "beta".
      c = ia <=> ib;
    }
    if (c != 0) return c;
    // This drops the identifier and its dot, or the whole rest when no dot follows.
    a.remove_prefix(std::min(ea + 1, a.size()));
    b.remove_prefix(std::min(eb + 1, b.size()));
  }
  // true ranks above false, so the side that still has identifiers is greater.
  return !a.empty() <=> !b.empty();
}

}  // namespace

Result<Version, VersionError> Version::parse(std::string_view text) { return Parser(text).run(); }

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

void Version::debug_fmt(DebugFormatter& f) const {
  f.debug_struct("Version")
      .field("major", major)
      .field("minor", minor)
      .field("patch", patch)
      .field("pre", pre)
      .field("build", build)
      .finish();
}

// Build metadata plays no part here, so versions differing only in build are equivalent, hence the
// weak ordering.
std::weak_ordering Version::precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  const std::weak_ordering p = Version::precedence(a, b);
  // This refines precedence into a total order: "1.0.0" < "1.0.0+a" although their precedence is
  // equal.
  if (p != 0) return p < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // Ties broken by build metadata: none before some.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace base
