/*
 * Implements the pull reader over a borrowed byte range held as three pointers: begin_ for
 * positions, p_ as the cursor and end_ as the bound. peek first consumes any colon that next_key
 * left pending, skips white space and classifies the next byte; the typed readers, the tree
 * builder and the skipper then call the private scanners (parse_ident, parse_string,
 * parse_number), which advance p_ and return positioned errors. enter/leave count container depth,
 * and a bit per depth tells next_key and next_element whether a comma is due. Trees are built on
 * thread-local staging stacks, and read_record drives the public calls to read a record straight
 * from the text.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/quoted.h"
#include "base/utf8.h"

namespace json {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kControl = "control character (\\u0000-\\u001F) found while parsing a string";

// Only these four bytes are JSON white space; any other byte where a value is due fails "expected
// value".
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex byte, which hex4 turns into "invalid escape".
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes, e.g. U+00E9 as 0xC3 0xA9; callers pass only
// non-surrogate values below 0x10000 or combined surrogate pairs.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Eight bytes at once: true when none is '"', '\\', a control character or non-ASCII.
inline bool plain_word(const char* p) {
  // memcpy loads eight bytes from any alignment; the caller guarantees that eight bytes remain.
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // XOR turns each byte equal to '"' or '\\' into zero, and (x - ones) & ~x then sets a high bit
  // when any byte of x is zero.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t has_quote = (quote - kOnes) & ~quote;
  const std::uint64_t has_slash = (slash - kOnes) & ~slash;
  // Subtracting 0x20 from each byte borrows into the high bit of a byte below 0x20, and OR-ing w
  // itself adds the high bits of non-ASCII bytes. The answer is only used as yes or no: a flagged
  // word falls to the byte-by-byte loop.
  const std::uint64_t has_control = w - kOnes * 0x20;  // high bit set where byte < 0x20
  return ((has_quote | has_slash | has_control | w) & kHigh) == 0;
}

// Elements and entries of the containers being read into a tree, innermost last. Kept per
// thread so that their room is not taken from the system anew for every reply; a tree is
// read to its end before its reader returns, so nested and successive reads share them.
thread_local std::vector<Value> values_;
// Entries of objects being read into a tree, staged like values_.
thread_local std::vector<Member> members_;

// What a thread keeps between replies: room for this many elements or entries. A wider
// reply gets its room back when its tree is complete.
constexpr std::size_t kKeptStackRoom = 64 * 1024;

// Only empty stacks are released, i.e. when no tree read is running on this thread; capacity up to
// kKeptStackRoom stays for the next reply.
void release_large_stacks() {
  if (values_.empty() && values_.capacity() > kKeptStackRoom) std::vector<Value>().swap(values_);
  if (members_.empty() && members_.capacity() > kKeptStackRoom) {
    std::vector<Member>().swap(members_);
  }
}

}  // namespace

JsonError Reader::error_at(const char* at, std::string message) const {
  if (at > end_) at = end_;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return JsonError(std::move(message), line, static_cast<std::size_t>(at - line_start));
}

JsonError Reader::error_here(std::string message) const { return error_at(p_, std::move(message)); }

// Stands just past the offending byte at p_, so the column counts that byte: for "[1 2]" the fault
// at '2' (offset 3) is reported at column 4.
JsonError Reader::peek_error(std::string message) const {
  return error_at(p_ < end_ ? p_ + 1 : end_, std::move(message));
}

// Falls back to the cursor when no key was read yet.
JsonError Reader::error_at_key(std::string message) const {
  return error_at(key_end_ ? key_end_ : p_, std::move(message));
}

bool Reader::skip_ws() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
  return p_ < end_;
}

// The flag is cleared before checking, so a failed colon is not consumed again on a later peek.
Status Reader::consume_colon() {
  colon_pending_ = false;
  if (!skip_ws()) return error_here(kEofObject);
  if (*p_ != ':') return peek_error("expected `:`");
  ++p_;
  return {};
}

// The colon after a key is consumed here, lazily, so the caller of next_key can read the value
// with any reader method. Only the first byte is classified; the scanners validate the rest.
Result<Reader::Token> Reader::peek() {
  if (colon_pending_) {
    if (auto s = consume_colon(); !s) return s.error();
  }
  if (!skip_ws()) return error_here(kEofValue);
  switch (*p_) {
    case 'n':
      return Token::Null;
    case 't':
      return Token::True;
    case 'f':
      return Token::False;
    case '"':
      return Token::String;
    case '[':
      return Token::BeginArray;
    case '{':
      return Token::BeginObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Token::Number;
    default:
      return peek_error("expected value");
  }
}

// `rest` is the spelling after the first letter, e.g. "ull" for null: "nul" at the end of the text
// fails with the EOF message, "nulx" with "expected ident".
Status Reader::parse_ident(const char* rest) {
  ++p_;  // the first letter, already seen by peek()
  for (; *rest != '\0'; ++rest) {
    if (p_ == end_) return error_here(kEofValue);
    if (*p_++ != *rest) return error_here("expected ident");
  }
  return {};
}

// Runs of bytes needing no work are appended as one chunk when an escape or the closing quote ends
// them. UTF-8 is checked once, over the whole result, and only when a raw byte of 0x80 or more was
// seen; escapes always produce valid UTF-8.
Status Reader::parse_string(std::string& out) {
  out.clear();
  ++p_;  // opening quote
  bool non_ascii = false;
  const char* chunk = p_;
  for (;;) {
    while (end_ - p_ >= 8 && plain_word(p_)) p_ += 8;
    if (p_ == end_) return error_here(kEofString);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(chunk, p_);
      ++p_;
      if (non_ascii && !base::is_valid_utf8(out)) return error_here("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      out.append(chunk, p_);
      ++p_;
      if (p_ == end_) return error_here(kEofString);
      const char e = *p_++;
      // One-letter escapes and the bytes they stand for.
      static constexpr std::string_view kLetters = "\"\\/bfnrt";
      static constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t";
      if (const auto k = kLetters.find(e); k != std::string_view::npos) {
        out.push_back(kBytes[k]);
        chunk = p_;
        continue;
      }
      switch (e) {
        case 'u': {
          // With fewer than four bytes left, p_ moves to the end so the EOF error stands at the
          // end of the text.
          auto hex4 = [this](char32_t& v) -> Status {
            if (end_ - p_ < 4) {
              p_ = end_;
              return error_here(kEofString);
            }
            v = 0;
            for (int i = 0; i < 4; ++i) {
              const int h = hex_value(*p_++);
              if (h < 0) return error_here("invalid escape");
              v = (v << 4) | static_cast<char32_t>(h);
            }
            return {};
          };
          char32_t cp = 0;
          if (auto s = hex4(cp); !s) return s;
          // A trailing surrogate with no leading half before it.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return error_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ == end_) return error_here(kEofString);
            if (*p_++ != '\\') return error_here("unexpected end of hex escape");
            if (p_ == end_) return error_here(kEofString);
            if (*p_++ != 'u') return error_here("unexpected end of hex escape");
            char32_t low = 0;
            if (auto s = hex4(low); !s) return s;
            if (low < 0xDC00 || low > 0xDFFF) {
              return error_here("lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error_here("invalid escape");
      }
      chunk = p_;
      continue;
    }
    // Raw control bytes must be escaped; p_ steps past the byte so the column names it.
    if (c < 0x20) {
      ++p_;
      return error_here(kControl);
    }
    if (c >= 0x80) non_ascii = true;
    ++p_;
  }
}

// Integer digits accumulate into sig; fraction and exponent digits are only scanned, and a float
// is then converted from the whole span starting at `start`.
Status Reader::parse_number(Number& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return error_here(kEofValue);
  const char first = *p_++;
  std::uint64_t sig = 0;
  bool overflow = false;
  // A leading zero may not be followed by a digit: "01" fails "invalid number".
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // sig * 10 + d fits exactly when sig <= (max - d) / 10, so 18446744073709551615 stays
      // unsigned while 18446744073709551616 sets overflow and is read as a float.
      if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return error_here("invalid number");
  }
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return error_here(kEofValue);
    if (!is_digit(*p_)) return peek_error("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return error_here(kEofValue);
    if (!is_digit(*p_++)) return error_here("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = sig;
    } else if (sig == 0) {
      // "-0" has no signed-integer form of its own.
      out.kind = Number::Kind::Float;
      out.d = -0.0;
    } else if (sig <= std::uint64_t{1} << 63) {
      out.kind = Number::Kind::Signed;
      out.i = static_cast<std::int64_t>(0 - sig);
    } else {
      out.kind = Number::Kind::Float;
      out.d = -static_cast<double>(sig);
    }
    return {};
  }
  out.kind = Number::Kind::Float;
  auto [ptr, ec] = std::from_chars(start, p_, out.d);
  // If from_chars fails or stops short, strtod decides: an overflowing value such as "1e400"
  // becomes infinity and fails, while an underflowing one reads as the nearest value (zero or
  // subnormal).
  if (ec == std::errc::result_out_of_range || ptr != p_) {
    // Overflow is an error; underflow reads as the nearest representable value.
    std::string copy(start, p_);
    errno = 0;
    out.d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(out.d)) return error_here("number out of range");
  }
  return {};
}

Status Reader::enter() {
  // Counted before the bracket is consumed: depth 128 fails, 127 is accepted. The error stands
  // just past the bracket.
  if (++depth_ > kMaxDepth) return peek_error("recursion limit exceeded");
  return {};
}

Status Reader::begin_container(Token opening, std::string_view expected) {
  auto t = peek();
  if (!t) return t.error();
  // A mismatched scalar is consumed by invalid_type_of_next; a container of the other kind is not.
  if (*t != opening) return invalid_type_of_next(expected);
  if (auto s = enter(); !s) return s;
  ++p_;
  // Marks the new depth as having no element yet, so the first next_key or next_element takes no
  // comma. Two 64-bit words cover depths up to 127.
  set_first();
  return {};
}

Status Reader::begin_object(std::string_view expected) {
  return begin_container(Token::BeginObject, expected);
}

Status Reader::begin_array(std::string_view expected) {
  return begin_container(Token::BeginArray, expected);
}

Result<bool> Reader::next_key(std::string& key) {
  // take_first clears the bit, so only the first call after the opening brace sees true.
  const bool first = take_first();
  if (!skip_ws()) return error_here(kEofObject);
  char c = *p_;
  // '}' is checked before the comma, so "{}" and a closing brace after an entry both end the
  // object; '}' right after a comma falls to "trailing comma" below.
  if (c == '}') {
    ++p_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') return peek_error("expected `,` or `}`");
    ++p_;
    if (!skip_ws()) return error_here(kEofValue);
    c = *p_;
  }
  if (c == '"') {
    if (auto s = parse_string(key); !s) return s.error();
    // Recorded for error_at_key, so duplicate-field errors stand at the key's closing quote.
    key_end_ = p_;
    colon_pending_ = true;
    return true;
  }
  if (c == '}') return peek_error("trailing comma");
  return peek_error("key must be a string");
}

Result<bool> Reader::next_element() {
  const bool first = take_first();
  if (!skip_ws()) return error_here(kEofList);
  const char c = *p_;
  if (c == ']') {
    ++p_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') return peek_error("expected `,` or `]`");
    ++p_;
    if (!skip_ws()) return error_here(kEofValue);
    // A ']' right after a comma is refused here; any other bad byte is left for the caller's read
    // to report.
    if (*p_ == ']') return peek_error("trailing comma");
  }
  return true;
}

// For callers that stop before the array's end: ',' then ']' fails "trailing comma", a further
// element "trailing characters".
Status Reader::end_array() {
  if (!skip_ws()) return error_here(kEofList);
  if (*p_ == ']') {
    ++p_;
    leave();
    return {};
  }
  if (*p_ == ',') {
    ++p_;
    if (skip_ws() && *p_ == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

Status Reader::finish() {
  if (skip_ws()) return peek_error("trailing characters");
  return {};
}

Result<bool> Reader::read_null() {
  auto t = peek();
  if (!t) return t.error();
  // Anything other than null is left unconsumed, so the caller can read it as its own type.
  if (*t != Token::Null) return false;
  if (auto s = parse_ident("ull"); !s) return s.error();
  return true;
}

// Scalars are consumed to describe them, so the error stands after the value; containers are
// described without being consumed and the error stands just past the bracket. E.g. reading a
// boolean from 5 gives "invalid type: integer `5`, expected a boolean". A syntax fault in the
// value is returned instead.
JsonError Reader::invalid_type_of_next(std::string_view expected) {
  auto t = peek();
  if (!t) return t.error();
  std::string found;
  switch (*t) {
    case Token::Null:
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case Token::True:
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case Token::False:
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case Token::Number: {
      Number n;
      if (auto s = parse_number(n); !s) return s.error();
      if (n.kind == Number::Kind::Unsigned) {
        found = fmt::format("integer `{}`", n.u);
      } else if (n.kind == Number::Kind::Signed) {
        found = fmt::format("integer `{}`", n.i);
      } else {
        found = fmt::format("floating point `{}`", float_text(n.d));
      }
      break;
    }
    case Token::String:
      if (auto s = parse_string(scratch_); !s) return s.error();
      found = "string " + base::quoted(scratch_);
      break;
    case Token::BeginArray:
      return peek_error(JsonError::invalid_type("sequence", expected).message());
    case Token::BeginObject:
      return peek_error(JsonError::invalid_type("map", expected).message());
  }
  return error_here(JsonError::invalid_type(found, expected).message());
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto t = peek();
  if (!t) return t.error();
  if (*t == Token::True || *t == Token::False) {
    if (auto s = parse_ident(*t == Token::True ? "rue" : "alse"); !s) return s.error();
    return *t == Token::True;
  }
  return invalid_type_of_next(expected);
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto t = peek();
  if (!t) return t.error();
  if (*t != Token::String) return invalid_type_of_next(expected);
  std::string out;
  if (auto s = parse_string(out); !s) return s.error();
  return out;
}

// -3 fails "invalid value: integer `-3`, expected u64"; 1.5 fails as an invalid type;
// 18446744073709551616 overflows to a float and fails as "floating point `1.8446744073709552e19`".
Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
  auto t = peek();
  if (!t) return t.error();
  if (*t != Token::Number) return invalid_type_of_next(expected);
  Number n;
  if (auto s = parse_number(n); !s) return s.error();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return n.u;
    case Number::Kind::Signed:
      return error_here(
          JsonError::invalid_value(fmt::format("integer `{}`", n.i), expected).message());
    case Number::Kind::Float:
      break;
  }
  return error_here(
      JsonError::invalid_type(fmt::format("floating point `{}`", float_text(n.d)), expected)
          .message());
}

Result<std::uint32_t> Reader::read_u32(std::string_view expected) {
  auto t = peek();
  if (!t) return t.error();
  if (*t != Token::Number) return invalid_type_of_next(expected);
  Number n;
  if (auto s = parse_number(n); !s) return s.error();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Values above 4294967295 fail as invalid value, just as negative ones do.
      if (n.u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n.u);
      return error_here(
          JsonError::invalid_value(fmt::format("integer `{}`", n.u), expected).message());
    case Number::Kind::Signed:
      return error_here(
          JsonError::invalid_value(fmt::format("integer `{}`", n.i), expected).message());
    case Number::Kind::Float:
      break;
  }
  return error_here(
      JsonError::invalid_type(fmt::format("floating point `{}`", float_text(n.d)), expected)
          .message());
}

Status Reader::parse_value_into(Value& out) {
  auto t = peek();
  if (!t) return t.error();
  switch (*t) {
    case Token::Null:
      out = Value();
      return parse_ident("ull");
    case Token::True:
      out = Value(true);
      return parse_ident("rue");
    case Token::False:
      out = Value(false);
      return parse_ident("alse");
    case Token::Number: {
      Number n;
      if (auto s = parse_number(n); !s) return s;
      if (n.kind == Number::Kind::Unsigned) {
        out = Value(n.u);
      } else if (n.kind == Number::Kind::Signed) {
        out = Value(n.i);
      } else {
        out = Value(n.d);
      }
      return {};
    }
    case Token::String:
      return parse_string(out.emplace_string());
    case Token::BeginArray: {
      // Elements stage above `base`; nested arrays push and erase above this level's elements, so
      // when the loop ends the stack again holds exactly this array's elements above base.
      if (auto s = enter(); !s) return s;
      ++p_;
      set_first();
      // Elements gather on a stack shared by all levels and move into an array of the
      // exact size at the end: one allocation per array instead of one per growth step.
      const std::size_t base = values_.size();
      for (;;) {
        auto more = next_element();
        if (!more) return more.error();
        if (!*more) break;
        // Each element is built in a local and moved in only when complete, since nested reads may
        // grow values_ and a reference into it would not survive.
        Value element;
        if (auto s = parse_value_into(element); !s) return s;
        values_.push_back(std::move(element));
      }
      const auto first = values_.begin() + static_cast<std::ptrdiff_t>(base);
      out.emplace_array().assign(std::make_move_iterator(first),
                                 std::make_move_iterator(values_.end()));
      // Restores the stack to its size on entry, so enclosing levels see only their own elements.
      values_.erase(first, values_.end());
      return {};
    }
    case Token::BeginObject: {
      if (auto s = enter(); !s) return s;
      ++p_;
      set_first();
      const std::size_t base = members_.size();
      for (;;) {
        Member m;
        auto more = next_key(m.key);
        if (!more) return more.error();
        if (!*more) break;
        // The member is likewise pushed only when its value is complete, as members_ may grow
        // during nested reads.
        if (auto s = parse_value_into(m.value); !s) return s;
        members_.push_back(std::move(m));
      }
      const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
      out.emplace_object().assign(std::make_move_iterator(first),
                                  std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
      return {};
    }
  }
  return {};
}

Result<Value> Reader::read_value() {
  Value v;
  if (auto s = read_value_into(v); !s) return s.error();
  return v;
}

Status Reader::read_value_into(Value& out) {
  // On a fault the nested levels return without erasing their staged entries; resizing to the
  // sizes on entry drops them before the stacks are shrunk.
  const std::size_t values_base = values_.size();
  const std::size_t members_base = members_.size();
  auto s = parse_value_into(out);
  // A fault leaves the elements read so far on the stacks: drop them.
  values_.resize(values_base);
  members_.resize(members_base);
  release_large_stacks();
  return s;
}

// Validates a value completely while keeping nothing: strings go into scratch_, and numbers are
// parsed and discarded.
Status Reader::skip_any() {
  auto t = peek();
  if (!t) return t.error();
  switch (*t) {
    case Token::Null:
      return parse_ident("ull");
    case Token::True:
      return parse_ident("rue");
    case Token::False:
      return parse_ident("alse");
    case Token::Number: {
      Number n;
      return parse_number(n);
    }
    case Token::String:
      return parse_string(scratch_);
    case Token::BeginArray: {
      if (auto s = enter(); !s) return s;
      ++p_;
      set_first();
      for (;;) {
        auto more = next_element();
        if (!more) return more.error();
        if (!*more) return {};
        if (auto s = skip_any(); !s) return s;
      }
    }
    case Token::BeginObject: {
      if (auto s = enter(); !s) return s;
      ++p_;
      set_first();
      for (;;) {
        auto more = next_key(scratch_);
        if (!more) return more.error();
        if (!*more) return {};
        if (auto s = skip_any(); !s) return s;
      }
    }
  }
  return {};
}

Status Reader::skip_value() { return skip_any(); }

Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  // Only white space may follow the value: "1 2" fails "trailing characters".
  if (auto s = r.finish(); !s) return s.error();
  return v;
}

Status read_record(Reader& r, const RecordSpec& spec, FunctionRef<Status(std::size_t)> read_field) {
  auto t = r.peek();
  if (!t) return t.error();
  const std::size_t n = spec.fields.size();
  // The object form uses the same one-bit-per-field mask as the content reader, so the spec must
  // have fewer than 64 fields. read_field must consume exactly one value from r.
  if (*t == Reader::Token::BeginObject) {
    if (auto s = r.begin_object(); !s) return s;
    std::uint64_t seen = 0;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return more.error();
      if (!*more) break;
      std::size_t i = 0;
      while (i < n && spec.fields[i].name != key) ++i;
      if (i == n) {
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) {
        return r.error_at_key(JsonError::duplicate_field(spec.fields[i].name).message());
      }
      seen |= std::uint64_t{1} << i;
      if (auto s = read_field(i); !s) return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (spec.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
        // The missing-field error stands just after the object's closing brace.
        return r.error_here(JsonError::missing_field(spec.fields[i].name).message());
      }
    }
    return {};
  }
  if (*t == Reader::Token::BeginArray) {
    if (auto s = r.begin_array(); !s) return s;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.next_element();
      if (!more) return more.error();
      // Too few elements: with two fields, "[1]" fails "invalid length 1, expected {length_text}"
      // at the closing bracket, which is already consumed.
      if (!*more) return r.error_here(JsonError::invalid_length(i, spec.length_text).message());
      if (auto s = read_field(i); !s) return s;
    }
    // More elements than fields: end_array reports "trailing characters".
    return r.end_array();
  }
  return r.invalid_type_of_next(spec.type_text);
}

}  // namespace json
