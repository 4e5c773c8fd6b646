/*
 * Reads typed fields out of an already parsed Value tree, with the same message texts as the pull
 * reader but without positions. read_record looks at the value's shape and hands it to the
 * object-form or array-form reader; both call the caller's callback with a field's index in the
 * spec and the Value to read. The scalar getters turn Value kinds into results or
 * invalid-type/invalid-value errors. The variant helpers map a name, or optionally an index, to a
 * position in a list of accepted names. take_string and take_tag consume from the tree: the first
 * moves the text out, the second erases the tag entry.
 */
#include "json/content.h"

#include <fmt/format.h>

#include <limits>

namespace json::content {

// An object is read by key and an array by position; a string, number, boolean or null fails with
// its own description against type_text.
Status read_record(Value& value, const RecordSpec& spec, FieldFn read_field) {
  if (value.is_object()) return read_record_entries(value.as_object(), spec, read_field);
  if (value.is_array()) return read_record_elements(value.as_array(), spec, read_field);
  return JsonError::invalid_type(value.description(), spec.type_text);
}

// One bit of `seen` per field index, which requires the spec to have fewer than 64 fields. Unknown
// keys are passed over, and each key is matched by a linear scan of the spec, so key order in the
// object does not matter.
Status read_record_entries(Object& entries, const RecordSpec& spec, FieldFn read_field) {
  const std::size_t n = spec.fields.size();
  std::uint64_t seen = 0;
  for (Member& m : entries) {
    std::size_t i = 0;
    while (i < n && spec.fields[i].name != m.key) ++i;
    if (i == n) continue;
    // A second entry for a known field fails even though the first was already read: with field
    // `a`, {"a":1,"a":2} reads 1, then fails "duplicate field `a`".
    if (seen & (std::uint64_t{1} << i)) return JsonError::duplicate_field(spec.fields[i].name);
    seen |= std::uint64_t{1} << i;
    if (auto s = read_field(i, m.value); !s) return s;
  }
  // Required fields are checked only after every entry was read, in declaration order, so the
  // first absent one in the spec names the error.
  for (std::size_t i = 0; i < n; ++i) {
    if (spec.fields[i].required && !(seen & (std::uint64_t{1} << i))) {
      return JsonError::missing_field(spec.fields[i].name);
    }
  }
  return {};
}

// Elements map to fields by position. With 3 fields and 2 elements, fields 0 and 1 are read, then
// "invalid length 2, expected {length_text}". With 3 fields and 4 elements, all three are read,
// then "invalid length 4, expected 3 elements in sequence".
Status read_record_elements(std::span<Value> elements, const RecordSpec& spec, FieldFn read_field) {
  const std::size_t n = spec.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= elements.size()) return JsonError::invalid_length(i, spec.length_text);
    if (auto s = read_field(i, elements[i]); !s) return s;
  }
  if (elements.size() > n) {
    return JsonError::invalid_length(elements.size(), elements_in_sequence(n));
  }
  return {};
}

// The text is moved out of the tree, so the same Value should be taken only once.
Result<std::string> take_string(Value& value, std::string_view expected) {
  if (!value.is_string()) return JsonError::invalid_type(value.description(), expected);
  return std::move(value.as_string());
}

Result<bool> get_bool(const Value& value, std::string_view expected) {
  if (const bool* b = value.if_bool()) return *b;
  return JsonError::invalid_type(value.description(), expected);
}

// A negative integer has the right type but the wrong range (invalid value); floats and every
// other kind are an invalid type.
Result<std::uint64_t> get_u64(const Value& value, std::string_view expected) {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      return value.as_unsigned();
    case Value::Kind::Signed:
      return JsonError::invalid_value(value.description(), expected);
    default:
      return JsonError::invalid_type(value.description(), expected);
  }
}

Result<std::uint32_t> get_u32(const Value& value, std::string_view expected) {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      if (value.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(value.as_unsigned());
      }
      return JsonError::invalid_value(value.description(), expected);
    case Value::Kind::Signed:
      return JsonError::invalid_value(value.description(), expected);
    default:
      return JsonError::invalid_type(value.description(), expected);
  }
}

// Unsigned values above the largest int64_t, e.g. 9223372036854775808, fail as invalid value
// instead of wrapping.
Result<std::int64_t> get_i64(const Value& value, std::string_view expected) {
  switch (value.kind()) {
    case Value::Kind::Signed:
      return value.as_signed();
    case Value::Kind::Unsigned:
      if (value.as_unsigned() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.as_unsigned());
      }
      return JsonError::invalid_value(value.description(), expected);
    default:
      return JsonError::invalid_type(value.description(), expected);
  }
}

// Stops at the first failing element and returns its error; an empty array succeeds without any
// call to read_element.
Status read_list(Value& value, FunctionRef<Status(Value&)> read_element) {
  if (!value.is_array()) return JsonError::invalid_type(value.description(), "a sequence");
  for (Value& e : value.as_array()) {
    if (auto s = read_element(e); !s) return s;
  }
  return {};
}

// Exactly two elements: [1] fails "invalid length 1, expected a tuple of size 2"; [1,2,3] reads
// both, then fails "invalid length 3, expected 2 elements in sequence".
Status read_pair(Value& value, FunctionRef<Status(std::size_t, Value&)> read_element) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!value.is_array()) return JsonError::invalid_type(value.description(), kTuple);
  Array& a = value.as_array();
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= a.size()) return JsonError::invalid_length(i, kTuple);
    if (auto s = read_element(i, a[i]); !s) return s;
  }
  if (a.size() > 2) return JsonError::invalid_length(a.size(), elements_in_sequence(2));
  return {};
}

// With names {a, b}: "b" gives 1; the integer 1 gives 1 only when accept_index is set; 2 fails
// "invalid value: integer `2`, expected variant index 0 <= i < 2"; anything else is an invalid
// type.
Result<std::size_t> variant_index(const Value& value, std::span<const std::string_view> names,
                                  bool accept_index) {
  if (const std::string* s = value.if_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *s) return i;
    }
    return JsonError::unknown_variant(*s, names);
  }
  if (accept_index && value.kind() == Value::Kind::Unsigned) {
    if (value.as_unsigned() < names.size()) return static_cast<std::size_t>(value.as_unsigned());
    return JsonError::invalid_value(value.description(),
                                    fmt::format("variant index 0 <= i < {}", names.size()));
  }
  return JsonError::invalid_type(value.description(), "variant identifier");
}

// Every entry is scanned, so a repeated tag key fails "duplicate field" even after a valid first
// one. The tag entry is erased only on success, leaving the other entries to be read as the
// variant's own fields.
Result<std::size_t> take_tag(Object& entries, std::string_view key,
                             std::span<const std::string_view> names, bool accept_index) {
  std::size_t found = 0;
  std::size_t at = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key != key) continue;
    if (at != entries.size()) return JsonError::duplicate_field(key);
    auto index = variant_index(entries[i].value, names, accept_index);
    if (!index) return index.error();
    found = *index;
    at = i;
  }
  if (at == entries.size()) return JsonError::missing_field(key);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
  return found;
}

// An object must hold exactly one key, which names the variant; its value is returned as a pointer
// into the tree, valid while the tree is unchanged. A bare string names a variant without payload,
// given as nullptr.
Result<ExternalTag> external_tag(Value& value, std::span<const std::string_view> names) {
  if (value.is_object()) {
    Object& o = value.as_object();
    if (o.size() != 1) return JsonError::invalid_value("map", "map with a single key");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == o[0].key) return ExternalTag{i, &o[0].value};
    }
    return JsonError::unknown_variant(o[0].key, names);
  }
  if (value.is_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value.as_string()) return ExternalTag{i, nullptr};
    }
    return JsonError::unknown_variant(value.as_string(), names);
  }
  return JsonError::invalid_type(value.description(), "string or map");
}

}  // namespace json::content
