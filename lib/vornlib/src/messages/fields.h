// Field readers shared by the message readers.
#pragma once

#include <optional>
#include <string>

#include "base/uuid.h"
#include "json/content.h"
#include "json/reader.h"

namespace vornlib::messages::detail {

// Assigns a successful result to `out`, or yields its error.
template <class T, class U>
json::Status assign(json::Result<T> r, U& out) {
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// A held-back optional text: null gives nothing.
inline json::Status read_opt_string(json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return assign(json::content::take_string(v), out);
}

// A held-back UUID: one of the four text forms.
inline json::Status read_uuid(const json::Value& v, base::Uuid& out) {
  const std::string* s = v.if_string();
  if (s == nullptr) return json::JsonError::invalid_type(v.description(), "a UUID string");
  auto u = base::Uuid::parse(*s);
  if (!u) return json::JsonError::custom("UUID parsing failed: " + u.error().display());
  out = *u;
  return {};
}

// Makes room in `out` for the elements of a held-back array, so that a long list is
// built without moving its elements again.
template <class Vector>
void reserve_for(const json::Value& v, Vector& out) {
  if (const json::Array* a = v.if_array()) out.reserve(a->size());
}

// A held-back list of texts.
inline json::Status read_string_list(json::Value& v, std::vector<std::string>& out) {
  out.clear();
  reserve_for(v, out);
  return json::content::read_list(v, [&](json::Value& e) -> json::Status {
    out.emplace_back();
    return assign(json::content::take_string(e), out.back());
  });
}

}  // namespace vornlib::messages::detail
