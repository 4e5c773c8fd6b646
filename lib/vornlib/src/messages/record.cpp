/*
 * Out-of-line parts of the record machinery: scalar readers and writers, both for held-back values
 * and straight from a Reader, and the envelope scanner. scan_envelope reads the envelope from a
 * Reader, checks its version with read_tag, and holds back every other entry or element as a
 * json::Value. The caller then reads the content from members() and finishes the Reader. Errors
 * from the scanner carry the Reader's position; errors from the held-back content do not.
 */
#include "record.h"

#include <string>

namespace vornlib::messages::detail {

// Reuses take_string's own failure so the error text matches the other string readers. It is
// called only for a non-string, so error() is set.
json::Status not_a_string(json::Value& v) { return json::content::take_string(v).error(); }

json::Status read_value(json::Value& v, bool& out) {
  return assign(json::content::get_bool(v), out);
}

json::Status read_value(json::Value& v, std::uint32_t& out) {
  return assign(json::content::get_u32(v), out);
}

json::Status read_value(json::Value& v, std::uint64_t& out) {
  return assign(json::content::get_u64(v), out);
}

// One of the four text forms.
json::Status read_value(json::Value& v, base::Uuid& out) {
  const std::string* s = v.if_string();
  // Only strings are accepted; the text itself is then checked by Uuid::parse.
  if (s == nullptr) return json::JsonError::invalid_type(v.description(), "a UUID string");
  auto u = base::Uuid::parse(*s);
  if (!u) return json::JsonError::custom("UUID parsing failed: " + u.error().display());
  out = *u;
  return {};
}

json::Status read_value(json::Reader& r, std::string& out) { return assign(r.read_string(), out); }

json::Status read_value(json::Reader& r, bool& out) { return assign(r.read_bool(), out); }

json::Status read_value(json::Reader& r, std::uint64_t& out) { return assign(r.read_u64(), out); }

void write_value(json::Writer& w, const std::string& s) { w.string(s); }

void write_value(json::Writer& w, std::uint32_t n) { w.number(n); }

void write_value(json::Writer& w, std::uint64_t n) { w.number(n); }

void write_value(json::Writer& w, std::int64_t n) { w.number(n); }

void write_value(json::Writer& w, const base::Uuid& id) { w.string(id.to_string()); }

namespace {

// The tag value: a string equal to the tag; anything else fails at once.
json::Status read_tag(json::Reader& r, std::string_view tag) {
  auto t = r.peek();
  if (!t) return t.error();
  // The token is checked before reading, so a number, for example, reports its type rather than a
  // string-read failure.
  if (*t != json::Reader::Token::String) return r.invalid_type_of_next("variant identifier");
  auto s = r.read_string();
  if (!s) return s.error();
  if (*s != tag) {
    // unknown_variant expects the list of accepted texts; here it holds just the one tag.
    const std::string_view accepted[] = {tag};
    return r.error_here(json::JsonError::unknown_variant(*s, accepted).message());
  }
  return {};
}

}  // namespace

// Out of line: a span made from a vector is costly to compile in every file.
Members HeldBack::members() {
  return array_form ? Members{nullptr, elements} : Members{&entries, {}};
}

json::Result<HeldBack> scan_envelope(json::Reader& r, std::string_view tag, std::string_view name) {
  auto t = r.peek();
  if (!t) return t.error();
  HeldBack held;
  if (*t == json::Reader::Token::BeginObject) {
    if (auto s = r.begin_object(); !s) return s.error();
    bool have_tag = false;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return more.error();
      if (!*more) break;
      // The tag may stand among the keys in any position; every other key is kept, in order, with
      // its value.
      if (key == "version") {
        // A second "version" fails here even when both values are equal.
        if (have_tag) return r.error_at_key(json::JsonError::duplicate_field("version").message());
        if (auto s = read_tag(r, tag); !s) return s.error();
        have_tag = true;
        continue;
      }
      // The entry is appended first and its value is then parsed straight into place.
      held.entries.push_back(json::Member{std::move(key), json::Value()});
      if (auto v = r.read_value_into(held.entries.back().value); !v) return v.error();
    }
    if (!have_tag) return r.error_here(json::JsonError::missing_field("version").message());
    return held;
  }
  if (*t == json::Reader::Token::BeginArray) {
    held.array_form = true;
    if (auto s = r.begin_array(); !s) return s.error();
    auto first = r.next_element();
    if (!first) return first.error();
    // An empty array has no tag element.
    if (!*first) return r.error_here(json::JsonError::missing_field("version").message());
    // In the array form the tag must be the first element; the remaining elements are held back in
    // order.
    if (auto s = read_tag(r, tag); !s) return s.error();
    for (;;) {
      auto more = r.next_element();
      if (!more) return more.error();
      if (!*more) break;
      if (auto v = r.read_value_into(held.elements.emplace_back()); !v) return v.error();
    }
    return held;
  }
  // Any other token, such as a string or a number, fails with the message's name, for example
  // "internally tagged enum CommandWithContextOptProto".
  return r.invalid_type_of_next(std::string("internally tagged enum ") + std::string(name));
}

}  // namespace vornlib::messages::detail
