// The JSON pull reader: scans a complete reply's bytes once, front to back, tracking the
// position for error messages (see json/error.h for the position convention).
//
// API summary
//   json::parse(text)              -> Result<Value>: one JSON value, white space around it.
//   Reader r(text);                   pull reading with positioned errors:
//     r.peek()                     -> the kind of the next value (Token)
//     r.read_bool/read_string/read_u64/read_u32(), r.read_value(), r.skip_value()
//     r.begin_object(); while (next_key(key)) { read the value }   (closing '}' consumed)
//     r.begin_array();  while (next_element()) { read the value }  (closing ']' consumed)
//     r.finish()                   -> "trailing characters" unless only white space is left
//   json::read_record(r, spec, fn)    a record in object or array form (field rules below)
//
// Syntax faults give the messages "EOF while parsing a value|a list|an object|a string",
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "expected ident",
// "expected value", "invalid escape", "invalid number", "number out of range",
// "invalid unicode code point" (also for text that is not UTF-8), "control character
// (\u0000-\u001F) found while parsing a string", "key must be a string", "lone leading
// surrogate in hex escape", "trailing comma", "unexpected end of hex escape", and
// "recursion limit exceeded" when arrays and objects nest 128 deep (127 is accepted).
// Every error of a Reader carries its position. The first fault ends the reading: after
// an error the Reader must not be used further. A Reader belongs to one thread at a time;
// readers on different threads share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/error.h"
#include "json/value.h"

namespace json {

// Parses the whole text as one JSON value.
Result<Value> parse(std::string_view text);

// The deepest nesting of arrays and objects that is accepted.
inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  enum class Token : std::uint8_t { Null, True, False, Number, String, BeginArray, BeginObject };

  // The text is borrowed and must outlive the reader.
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space and tells the kind of the next value without consuming it.
  Result<Token> peek();

  // Typed scalars. A value of another kind is consumed (a container is not) and fails
  // with "invalid type: {description}, expected {expected}".
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::string> read_string(std::string_view expected = "a string");
  // A JSON integer 0..2^64-1. Negative: invalid value; fraction or other: invalid type.
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  // A JSON integer 0..2^32-1; negative or larger: invalid value.
  Result<std::uint32_t> read_u32(std::string_view expected = "u32");
  // Consumes a null and returns true, or returns false with nothing consumed.
  Result<bool> read_null();

  // Any value, into a tree (objects keep order and duplicates).
  Result<Value> read_value();
  Status read_value_into(Value& out);
  // Any value, checked and dropped.
  Status skip_value();

  // Opens an object or array; the next value must be one ("invalid type" otherwise,
  // with `expected` as the expected text).
  Status begin_object(std::string_view expected = "a map");
  Status begin_array(std::string_view expected = "a sequence");
  // Reads the next key (escapes resolved) and its colon; false when the object ended
  // (its '}' consumed). The caller then reads or skips the value.
  Result<bool> next_key(std::string& key);
  // True when another element follows (the caller reads it); false when the array ended.
  Result<bool> next_element();

  // Ends an array after the elements the caller wanted: a further element fails with
  // "trailing characters" (or "trailing comma" when only a comma is left).
  Status end_array();

  // After the top-level value: only white space may follow.
  Status finish();

  // An error with the position just after the last byte consumed.
  JsonError error_here(std::string message) const;
  // An error standing at the closing quote of the key that next_key read last.
  JsonError error_at_key(std::string message) const;
  // The invalid-type error for the next value (see the typed scalars above).
  JsonError invalid_type_of_next(std::string_view expected);

  // Bytes consumed so far.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };

  bool skip_ws();  // false at end of text
  JsonError error_at(const char* at, std::string message) const;
  JsonError peek_error(std::string message) const;  // includes the byte at p_
  Status parse_string(std::string& out);
  Status parse_number(Number& out);
  Status parse_ident(const char* rest);
  Status enter();
  // Opens an object or an array, whichever `opening` names.
  Status begin_container(Token opening, std::string_view expected);
  void leave() { --depth_; }
  Status parse_value_into(Value& out);
  Status skip_any();
  Status consume_colon();
  void set_first() { first_bits_[depth_ >> 6] |= std::uint64_t{1} << (depth_ & 63); }
  bool take_first() {
    const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
    const bool first = (first_bits_[depth_ >> 6] & bit) != 0;
    first_bits_[depth_ >> 6] &= ~bit;
    return first;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_end_ = nullptr;
  bool colon_pending_ = false;
  int depth_ = 0;
  std::string scratch_;
  // Per open container: whether no element/entry has been seen yet.
  std::uint64_t first_bits_[2] = {0, 0};
};

// A record as the reader's messages name it.
struct FieldSpec {
  std::string_view name;
  bool required;
};
struct RecordSpec {
  std::string_view type_text;    // "struct ContainerDesc": a value of another shape
  std::string_view length_text;  // "struct ContainerDesc with 15 elements": a short array
  std::span<const FieldSpec> fields;
};

// A borrowed callable, for the field callbacks of the record readers.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Reads a record straight from the text: an object whose keys name fields (unknown keys
// skipped, a field twice fails "duplicate field", a required field missing at the end
// fails "missing field" in declaration order), or an array of the fields' values in
// declaration order (too few: "invalid length {n}, expected {length_text}"; more:
// "trailing characters"). `read_field(index)` reads the value of field `index` from `r`.
// Any other value fails with "invalid type: ..., expected {type_text}".
Status read_record(Reader& r, const RecordSpec& spec, FunctionRef<Status(std::size_t)> read_field);

}  // namespace json
