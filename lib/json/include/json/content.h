// Typed reading from held-back content: a `Value` that was parsed earlier (the entries of
// a versioned message, or a command inside a queue reply). Same rules and messages as
// reading from the text, but errors carry no position. Values are taken by mutable
// reference: texts are moved out of the tree into the record being built.
//
// API summary
//   content::read_record(value, spec, fn)          record, object or array form
//   content::read_record_entries(entries, spec, fn) record from held-back object entries
//   content::read_record_elements(elements, spec, fn) record from held-back array elements
//   content::take_string/get_bool/get_u64/get_u32/get_i64(value)
//   content::read_list(value, fn), content::read_pair(value, fn)
//   content::variant_index(value, names, accept_index)  a case name (or case number)
//   content::take_tag(entries, key, names, accept_index) an inner tag entry, anywhere
//   content::external_tag(value, names)              {"Case": value} or "Case"
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"

namespace json::content {

using FieldFn = FunctionRef<Status(std::size_t, Value&)>;

// A record in object form (keys name fields; unknown keys skipped; duplicates and missing
// required fields fail) or array form (one element per field; too few: "invalid length
// {n}, expected {length_text}"; too many: "invalid length {n}, expected {count} elements in
// sequence"); any other value: "invalid type: ..., expected {type_text}".
Status read_record(Value& value, const RecordSpec& spec, FieldFn read_field);
Status read_record_entries(Object& entries, const RecordSpec& spec, FieldFn read_field);
Status read_record_elements(std::span<Value> elements, const RecordSpec& spec, FieldFn read_field);

Result<std::string> take_string(Value& value, std::string_view expected = "a string");
Result<bool> get_bool(const Value& value, std::string_view expected = "a boolean");
Result<std::uint64_t> get_u64(const Value& value, std::string_view expected = "u64");
Result<std::uint32_t> get_u32(const Value& value, std::string_view expected = "u32");
Result<std::int64_t> get_i64(const Value& value, std::string_view expected = "i64");

// A JSON array, each element read by `read_element` in order ("a sequence" otherwise).
Status read_list(Value& value, FunctionRef<Status(Value&)> read_element);
// A JSON array of exactly two elements: element i is read by `read_element(i, value)`.
// Fewer: "invalid length {n}, expected a tuple of size 2"; more: "... 2 elements in
// sequence"; another value: "invalid type: ..., expected a tuple of size 2".
Status read_pair(Value& value, FunctionRef<Status(std::size_t, Value&)> read_element);

// A case name among `names` (exact bytes); with `accept_index` also an integer case
// number ("invalid value: integer `n`, expected variant index 0 <= i < {count}" when too
// large). Other names: unknown variant; other values: "invalid type: ..., expected
// variant identifier".
Result<std::size_t> variant_index(const Value& value, std::span<const std::string_view> names,
                                  bool accept_index);

// Takes the tag entry `key` out of `entries` wherever it stands, reading its value as
// soon as it is met; a second one fails "duplicate field `{key}`", none "missing field".
Result<std::size_t> take_tag(Object& entries, std::string_view key,
                             std::span<const std::string_view> names, bool accept_index);

// An externally tagged case: an object with exactly one key naming the case (else
// "invalid value: map, expected map with a single key"), or a string naming a case
// without data (then `value` is nullptr); any other value fails with "invalid type: ...,
// expected string or map".
struct ExternalTag {
  std::size_t index;
  Value* value;
};
Result<ExternalTag> external_tag(Value& value, std::span<const std::string_view> names);

}  // namespace json::content
