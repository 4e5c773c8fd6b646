// Wire records described once: a record's readers, writer, debug text and the reader's
// expected texts ("struct HostPort with 2 elements") all come from one table.
//
// To add a record: declare its struct with `void debug_fmt(base::DebugFormatter&) const`
// in the public header (vornlib/messages/*.h), then, in the one source file that reads or
// writes it, give it its table (per field: its JSON key, the member it fills, and whether
// it must be present; in declaration order) and its debug text:
//
//   namespace detail {
//   template <>
//   inline constexpr auto kRecord<HostPort> =
//       record("HostPort", field<&HostPort::port>("port", required),
//              field<&HostPort::ip>("ip", optional));
//   }
//   void HostPort::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }
//
// The generic functions below then handle it, as a message's content or inside another
// record:
//
//   read_value(value, port)     held-back content, object or array form, errors without position
//   read_value(reader, port)    straight from the text, errors with their position
//   write_value(writer, port)   {"port":1,"ip":null}: every field, in table order
//   debug_record(f, port)       HostPort { port: 1, ip: None }
//
// Other files reach the record through functions (records.h), not through its table: the
// generic readers must see the same tables in every file that instantiates them.
//
// A field is read, written and printed by its member's type: texts, booleans, the integer
// widths with their range checks, UUIDs, optional values (null or absent gives nothing;
// `optional` exactly when the member is a std::optional), lists, pairs, nested records
// (by their own kRecord), types with a member `from_value` or `write_json`, and types
// with a `read_value` or `write_value` of their own in vornlib::messages (found by
// argument-dependent lookup; the tagged enumerations). A field whose value is special
// names a policy (see ByType) as its second template argument. Fields without a record
// name of their own (a message's own fields, a result case's) are described by
// `fields(...)` alone; the envelope helpers at the end write and read messages.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/uuid.h"
#include "json/content.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace vornlib::messages::detail {

// Assigns a successful result to `out`, or yields its error.
template <class T, class U>
json::Status assign(json::Result<T> r, U& out) {
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// A text made at compile time, such as "struct variant RegistryAuth::Token with 1 element".
class Text {
 public:
  constexpr Text& operator+=(std::string_view s) {
    for (char c : s) push(c);
    return *this;
  }
  constexpr Text& operator+=(std::size_t n) {
    char digits[20] = {};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count != 0) push(digits[--count]);
    return *this;
  }
  constexpr std::string_view view() const { return {chars_.data(), size_}; }

 private:
  constexpr void push(char c) {
    // Reached only while a table is made, so it stops the build.
    if (size_ == chars_.size()) throw "a record's name is too long for its expected texts";
    chars_[size_++] = c;
  }
  std::array<char, 80> chars_{};
  std::size_t size_ = 0;
};

enum class Presence : bool { optional, required };
inline constexpr Presence optional = Presence::optional;  // absent or null: nothing
inline constexpr Presence required = Presence::required;  // present and not null

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The record table of T, for the records that have one.
struct NoRecord {};
template <class T>
inline constexpr NoRecord kRecord{};
template <class T>
concept IsRecord = !std::is_same_v<std::remove_cvref_t<decltype(kRecord<T>)>, NoRecord>;

template <class T>
concept HasFromValue = requires(json::Value& v) {
  { T::from_value(v) } -> std::same_as<json::Result<T>>;
};
template <class T>
concept HasWriteJson = requires(const T& t, json::Writer& w) { t.write_json(w); };

// Held-back content. Declared together so that each finds the others.
json::Status read_value(json::Value& v, std::string& out);
json::Status read_value(json::Value& v, bool& out);
json::Status read_value(json::Value& v, std::uint32_t& out);
json::Status read_value(json::Value& v, std::uint64_t& out);
json::Status read_value(json::Value& v, base::Uuid& out);
template <class T>
json::Status read_value(json::Value& v, std::optional<T>& out);
template <class T>
json::Status read_value(json::Value& v, std::vector<T>& out);
template <class A, class B>
json::Status read_value(json::Value& v, std::pair<A, B>& out);
template <IsRecord T>
json::Status read_value(json::Value& v, T& out);
template <HasFromValue T>
json::Status read_value(json::Value& v, T& out);

// The text itself.
json::Status read_value(json::Reader& r, std::string& out);
json::Status read_value(json::Reader& r, bool& out);
json::Status read_value(json::Reader& r, std::uint64_t& out);
template <class T>
json::Status read_value(json::Reader& r, std::optional<T>& out);
template <class T>
json::Status read_value(json::Reader& r, std::vector<T>& out);
template <IsRecord T>
json::Status read_value(json::Reader& r, T& out);

void write_value(json::Writer& w, const std::string& s);
void write_value(json::Writer& w, std::uint32_t n);
void write_value(json::Writer& w, std::uint64_t n);
void write_value(json::Writer& w, std::int64_t n);
void write_value(json::Writer& w, const base::Uuid& id);
template <class T>
void write_value(json::Writer& w, const std::optional<T>& v);
template <class T>
void write_value(json::Writer& w, const std::vector<T>& v);
template <IsRecord T>
void write_value(json::Writer& w, const T& v);
template <HasWriteJson T>
void write_value(json::Writer& w, const T& v);

template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Type = M;
};

// How a field is read, written and printed: by its member's type. A field whose value is
// special names a policy derived from this one that replaces what it must.
struct ByType {
  template <class Source, class T>
  static json::Status read(Source& from, T& v) {
    return read_value(from, v);
  }
  template <class T>
  static void write(json::Writer& w, const T& v) {
    write_value(w, v);
  }
  template <class T>
  static void debug(base::DebugFormatter::Struct& s, std::string_view name, const T& v) {
    s.field(name, v);
  }
};

// One field of a table: the member it fills, and its key and presence in `spec`.
template <auto Member, class P = ByType>
struct Field {
  static constexpr auto kMember = Member;
  using Policy = P;
  using Type = typename MemberOf<decltype(Member)>::Type;

  json::FieldSpec spec;
};

template <auto Member, class Policy = ByType>
constexpr Field<Member, Policy> field(std::string_view name, Presence presence) {
  // Only an optional member may be missing, and it always may.
  if ((presence == optional) != kIsOptional<typename Field<Member, Policy>::Type>) {
    throw "a field is optional exactly when its member is a std::optional";
  }
  return {{name, presence == required}};
}

// A record's fields, in declaration order: the order of the entries written, of the array
// form read and of the debug text.
template <class... F>
struct Fields {
  std::array<json::FieldSpec, sizeof...(F)> specs;

  // Reads field `i` of `out` from held-back content (a json::Value) or from the text (a
  // json::Reader). The fields are tried in turn, as a switch on `i` would.
  template <class C, class Source>
  json::Status read(C& out, std::size_t i, Source& from) const {
    json::Status s;
    [[maybe_unused]] std::size_t at = 0;
    (void)((at++ == i && (s = F::Policy::read(from, out.*F::kMember), true)) || ...);
    return s;
  }
  template <class C>
  void write(json::Writer& w, const C& in) const {
    [[maybe_unused]] std::size_t i = 0;
    ((w.key(specs[i++].name), F::Policy::write(w, in.*F::kMember)), ...);
  }
  // `Name { field: value, ... }`, or the bare name for a record without fields.
  template <class C>
  void debug(base::DebugFormatter& f, std::string_view name, const C& in) const {
    auto s = f.debug_struct(name);
    [[maybe_unused]] std::size_t i = 0;
    (F::Policy::debug(s, specs[i++].name, in.*F::kMember), ...);
    s.finish();
  }
};

template <class... F>
constexpr Fields<F...> fields(F... f) {
  return {{f.spec...}};
}

// A named record: its fields, the name its debug text shows, and the reader's texts for a
// value of another shape and for an array that is too short.
template <class... F>
struct Record {
  std::string_view name;
  Text type_text;
  Text length_text;
  Fields<F...> fields;

  // Views into this table: call it on the table itself, not on a copy.
  constexpr json::RecordSpec spec() const {
    return {type_text.view(), length_text.view(), fields.specs};
  }
};

// "{prefix} with {count} elements" ("1 element").
constexpr Text length_text(std::string_view prefix, std::size_t count) {
  Text t;
  t += prefix;
  t += " with ";
  t += count;
  t += count == 1 ? " element" : " elements";
  return t;
}

// A record: "struct {name}", "struct {name} with {n} elements".
template <class... F>
constexpr Record<F...> record(std::string_view name, F... f) {
  Text type;
  type += "struct ";
  type += name;
  return {name, type, length_text(type.view(), sizeof...(F)), fields(f...)};
}

// A case with named fields of an enumeration: "struct variant",
// "struct variant {enumeration}::{name} with {n} elements"; it prints under the case's name.
template <class... F>
constexpr Record<F...> variant_case(std::string_view enumeration, std::string_view name, F... f) {
  Text type;
  type += "struct variant";
  Text prefix = type;
  prefix += " ";
  prefix += enumeration;
  prefix += "::";
  prefix += name;
  return {name, type, length_text(prefix.view(), sizeof...(F)), fields(f...)};
}

// A record's fields held back elsewhere: the entries of an object (object form) or the
// elements of an array (array form).
struct Members {
  json::Object* entries = nullptr;
  std::span<json::Value> elements;
};

template <class T, class... F>
json::Status read_members(const Members& m, T& out, const Record<F...>& table) {
  auto read = [&](std::size_t i, json::Value& v) { return table.fields.read(out, i, v); };
  if (m.entries != nullptr)
    return json::content::read_record_entries(*m.entries, table.spec(), read);
  return json::content::read_record_elements(m.elements, table.spec(), read);
}

template <IsRecord T>
void debug_record(base::DebugFormatter& f, const T& v) {
  kRecord<T>.fields.debug(f, kRecord<T>.name, v);
}

// Held-back content.

json::Status not_a_string(json::Value& v);

// Moved straight out of the tree, and inline: a long list of texts costs little more than
// its moves.
inline json::Status read_value(json::Value& v, std::string& out) {
  if (!v.is_string()) return not_a_string(v);
  out = std::move(v.as_string());
  return {};
}

template <class T>
json::Status read_value(json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return read_value(v, out.emplace());
}

template <class T>
json::Status read_value(json::Value& v, std::vector<T>& out) {
  out.clear();
  // Room for every element at once, so a long list is not moved again while it grows.
  if (const json::Array* a = v.if_array()) out.reserve(a->size());
  return json::content::read_list(
      v, [&](json::Value& e) { return read_value(e, out.emplace_back()); });
}

template <class A, class B>
json::Status read_value(json::Value& v, std::pair<A, B>& out) {
  // The usual pair is read in place; any other shape takes the checked path for its error.
  if (v.is_array() && v.as_array().size() == 2) {
    json::Array& a = v.as_array();
    if (auto s = read_value(a[0], out.first); !s) return s;
    return read_value(a[1], out.second);
  }
  return json::content::read_pair(v, [&](std::size_t i, json::Value& e) {
    return i == 0 ? read_value(e, out.first) : read_value(e, out.second);
  });
}

template <IsRecord T>
json::Status read_value(json::Value& v, T& out) {
  const auto& table = kRecord<T>;
  return json::content::read_record(
      v, table.spec(), [&](std::size_t i, json::Value& f) { return table.fields.read(out, i, f); });
}

template <HasFromValue T>
json::Status read_value(json::Value& v, T& out) {
  return assign(T::from_value(v), out);
}

// The text itself.

template <class T>
json::Status read_value(json::Reader& r, std::optional<T>& out) {
  auto null = r.read_null();
  if (!null) return null.error();
  if (*null) {
    out.reset();
    return {};
  }
  return read_value(r, out.emplace());
}

template <class T>
json::Status read_value(json::Reader& r, std::vector<T>& out) {
  out.clear();
  if (auto s = r.begin_array(); !s) return s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return {};
    if (auto s = read_value(r, out.emplace_back()); !s) return s;
  }
}

template <IsRecord T>
json::Status read_value(json::Reader& r, T& out) {
  const auto& table = kRecord<T>;
  return json::read_record(r, table.spec(),
                           [&](std::size_t i) { return table.fields.read(out, i, r); });
}

// Writing.

template <class T>
void write_value(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write_value(json::Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const T& e : v) write_value(w, e);
  w.end_array();
}

template <IsRecord T>
void write_value(json::Writer& w, const T& v) {
  w.begin_object();
  kRecord<T>.fields.write(w, v);
  w.end_object();
}

template <HasWriteJson T>
void write_value(json::Writer& w, const T& v) {
  v.write_json(w);
}

// The versioned envelope: {"version":"<tag>", content...} written with the tag first and
// read with the tag anywhere, the other entries held back for the content's reader.

// The entries (object form) or elements after the tag (array form) of an envelope.
struct HeldBack {
  bool array_form = false;
  json::Object entries;
  json::Array elements;

  Members members();
};

// Scans one envelope value from `r`: the tag must be the string `tag`; a value that is
// neither an object nor an array fails with "internally tagged enum {name}". Every error
// carries its position. The caller reads the content, then calls `r.finish()`.
json::Result<HeldBack> scan_envelope(json::Reader& r, std::string_view tag, std::string_view name);

// Opens the object and writes the tag entry.
inline void begin_envelope(json::Writer& w, std::string_view tag) {
  w.begin_object();
  w.key("version");
  w.string(tag);
}

// A message whose content is a record: the tag entry, then the fields of `table`.
template <class T, class Table>
std::string write_message(std::string_view tag, const T& content, const Table& table) {
  json::Writer w;
  begin_envelope(w, tag);
  table.write(w, content);
  w.end_object();
  return std::move(w).take();
}

// Reads a whole reply: the envelope, then the content, a record with a table (errors
// without position), then the check that only white space follows. `name` is the
// message's name in the error for a reply that is neither an object nor an array.
template <class Proto>
json::Result<Proto> read_message(std::string_view body, std::string_view name) {
  json::Reader r(body);
  auto held = scan_envelope(r, Proto::kVersion, name);
  if (!held) return held.error();
  Proto out;
  const auto& table = kRecord<decltype(out.content)>;
  if (auto s = read_members(held->members(), out.content, table); !s) return s.error();
  if (auto s = r.finish(); !s) return s.error();
  return out;
}

}  // namespace vornlib::messages::detail
