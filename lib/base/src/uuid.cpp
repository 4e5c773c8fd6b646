#include "base/uuid.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <random>

#include "base/debug.h"
#include "base/utf8.h"

namespace base {

UuidError UuidError::invalid_character(std::string found, std::size_t position) {
  return UuidError(Kind::InvalidCharacter, position, 0, 0, std::move(found));
}
UuidError UuidError::simple_length(std::size_t length) {
  return UuidError(Kind::SimpleLength, length, 0, 0, {});
}
UuidError UuidError::group_count(std::size_t count) {
  return UuidError(Kind::GroupCount, count, 0, 0, {});
}
UuidError UuidError::group_length(std::size_t group, std::size_t expected, std::size_t found) {
  return UuidError(Kind::GroupLength, group, expected, found, {});
}
UuidError UuidError::other() { return UuidError(Kind::Other, 0, 0, 0, {}); }

std::string UuidError::display() const {
  switch (kind_) {
    case Kind::InvalidCharacter:
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          found_, a_);
    case Kind::SimpleLength:
      return fmt::format("invalid length: expected length 32 for simple format, found {}", a_);
    case Kind::GroupCount:
      return fmt::format("invalid group count: expected 5, found {}", a_);
    case Kind::GroupLength:
      return fmt::format("invalid group length in group {}: expected {}, found {}", a_, b_, c_);
    case Kind::Other:
      break;
  }
  return "failed to parse a UUID";
}

void UuidError::debug_fmt(DebugFormatter& f) const {
  f.debug_tuple("UuidError").field(display()).finish();
}

void throw_exception_from_error(const UuidError& e, const boost::source_location&) {
  throw ResultError(e.display());
}

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly 32 hexadecimal digits into `out`, skipping hyphens (whose places the
// caller has checked).
bool read_hex(std::string_view digits, Uuid::Bytes& out) {
  std::size_t n = 0;
  int high = -1;
  for (char c : digits) {
    if (c == '-') continue;
    const int v = hex_value(c);
    if (v < 0 || n == out.size()) return false;
    if (high < 0) {
      high = v;
    } else {
      out[n++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return n == out.size() && high < 0;
}

bool is_hyphenated(std::string_view s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-';
}

// Says why `text` is none of the accepted forms. The checks run in this order, and the
// first that fails is reported:
//   1. the form: a leading "urn:uuid:" or a pair of braces around the text is set
//      aside; what is left is the body;
//   2. characters: the first character of the body that is neither a hexadecimal digit
//      nor a hyphen, with its position counted in characters from 1 at the start of the
//      whole text (the prefix or the opening brace included);
//   3. length: a body without hyphens and without prefix or braces is taken as the
//      simple form, and its length in characters is reported;
//   4. groups: the number of hyphen-separated groups of the body, when not 5;
//   5. group lengths: the first group, counted from 0, whose length is not 8, 4, 4, 4,
//      12 in turn.
UuidError diagnose(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple_allowed = true;
  if (text.starts_with(kUrnPrefix)) {
    body.remove_prefix(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple_allowed = false;
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple_allowed = false;
  }

  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '-') {
      ++hyphens;
    } else if (hex_value(c) < 0) {
      // Everything before this character is ASCII, so the byte index is the character
      // index. A byte that begins no well-formed UTF-8 sequence shows as U+FFFD.
      char32_t cp;
      const std::size_t len = decode_utf8(body.substr(i), cp);
      std::string found = len == 0 ? std::string("\xEF\xBF\xBD") : std::string(body.substr(i, len));
      return UuidError::invalid_character(std::move(found), offset + i + 1);
    }
    ++i;
  }

  if (hyphens == 0 && simple_allowed) return UuidError::simple_length(body.size());
  if (hyphens != 4) return UuidError::group_count(hyphens + 1);

  std::size_t group = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      if (i - start != kGroupLengths[group]) {
        return UuidError::group_length(group, kGroupLengths[group], i - start);
      }
      ++group;
      start = i + 1;
    }
  }
  return UuidError::other();
}

}  // namespace

Result<Uuid, UuidError> Uuid::parse(std::string_view text) {
  std::string_view body;
  if (text.size() == 32) {
    body = text;
  } else if (text.size() == 36) {
    body = text;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
  }
  Bytes bytes{};
  if ((body.size() == 32 || is_hyphenated(body)) && read_hex(body, bytes)) return Uuid(bytes);
  return diagnose(text);
}

Uuid Uuid::new_v4() {
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (filled < bytes.size()) {
    // No getrandom(2) (kernels before 3.17): the standard library's device reads the
    // same kernel source through /dev/urandom.
    std::random_device device;
    for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<std::uint8_t>(device());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return out;
}

void Uuid::debug_fmt(DebugFormatter& f) const { f.write(to_string()); }

}  // namespace base
