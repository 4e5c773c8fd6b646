// The versioned envelope: {"version":"<tag>", content...} written with the tag first and
// read with the tag anywhere, the other entries held back for the content's reader.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "record.h"

namespace vornlib::messages::detail {

// The entries (object form) or elements after the tag (array form) of an envelope.
struct HeldBack {
  bool array_form = false;
  json::Object entries;
  json::Array elements;

  Members members() { return array_form ? Members{nullptr, elements} : Members{&entries, {}}; }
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
