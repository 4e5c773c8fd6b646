// The versioned envelope: {"version":"<tag>", content...} written with the tag first and
// read with the tag anywhere, the other entries held back for the content's reader.
#pragma once

#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace vornlib::messages::detail {

// The entries (object form) or elements after the tag (array form) of an envelope.
struct HeldBack {
  bool array_form = false;
  json::Object entries;
  json::Array elements;
};

// Scans one envelope value from `r`: the tag must be the string `tag`; a value that is
// neither an object nor an array fails with "internally tagged enum {name}". Every error
// carries its position. The caller reads the content, then calls `r.finish()`.
json::Result<HeldBack> scan_envelope(json::Reader& r, std::string_view tag, std::string_view name);

// Reads a whole reply: the envelope, then the content by `read_content` (errors without
// position), then the check that only white space follows.
template <class F>
json::Status read_reply(std::string_view body, std::string_view tag, std::string_view name,
                        F&& read_content) {
  json::Reader r(body);
  auto held = scan_envelope(r, tag, name);
  if (!held) return held.error();
  if (auto s = read_content(*held); !s) return s;
  return r.finish();
}

// Opens the object and writes the tag entry.
inline void begin_envelope(json::Writer& w, std::string_view tag) {
  w.begin_object();
  w.key("version");
  w.string(tag);
}

}  // namespace vornlib::messages::detail
