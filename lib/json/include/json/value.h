// A parsed JSON value: the generic tree that held-back envelope entries and any reply
// read without a typed reader (the Docker Engine's inspect, list and progress records)
// are kept in.
//
// Objects keep their entries in the order of the text, duplicates included; lookups by
// key (`find`) return the first entry of that key. Numbers keep the form the text gave:
// a non-negative integer that fits in 64 bits is unsigned, a negative one that fits is
// signed, anything else (fractions, exponents, integers too large) is floating point;
// the text "-0" is the floating-point value -0.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;

// One entry of an object.
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value();  // null
  explicit Value(bool b);
  explicit Value(std::uint64_t n);
  explicit Value(std::int64_t n);
  explicit Value(double d);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  // An integer of either sign (not a floating-point number).
  bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Signed; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }

  // Accessors; each requires the matching kind (checked by assertion only).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Make this value an empty text, array or object and return it, for building in place.
  std::string& emplace_string();
  Array& emplace_array();
  Object& emplace_object();

  // Pointers to the payload when the kind matches, else nullptr.
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  const bool* if_bool() const { return std::get_if<bool>(&data_); }

  // The number as a double (any number kind); 0 for other kinds.
  double number_as_double() const;

  // The first entry's value under `key` in an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  // The reader's description of this value in error messages: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"" (quoted form), "sequence", "map".
  std::string description() const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline Value::Value() = default;
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t n) : data_(n) {}
inline Value::Value(std::int64_t n) : data_(n) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline std::string& Value::emplace_string() { return data_.emplace<std::string>(); }
inline Array& Value::emplace_array() { return data_.emplace<Array>(); }
inline Object& Value::emplace_object() { return data_.emplace<Object>(); }
inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace json
