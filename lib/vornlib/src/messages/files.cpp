/*
 * Reads a ListFiles reply straight from the text, so its errors carry their position. Both
 * ListFiles and its FileMetadata entries print from their tables.
 */
#include "vornlib/messages/files.h"

#include "json/reader.h"
#include "record.h"

namespace vornlib::messages {

namespace detail {

template <>
inline constexpr auto kRecord<FileMetadata> =
    record("FileMetadata", field<&FileMetadata::name>("name", required));

template <>
inline constexpr auto kRecord<ListFiles> =
    record("ListFiles", field<&ListFiles::files>("files", required));

}  // namespace detail

json::Result<ListFiles> ListFiles::from_json(std::string_view body) {
  json::Reader r(body);
  ListFiles out;
  // The record is parsed straight from the reader; finish then rejects anything other than white
  // space after it.
  if (auto s = detail::read_value(r, out); !s) return s.error();
  if (auto f = r.finish(); !f) return f.error();
  return out;
}

void FileMetadata::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

void ListFiles::debug_fmt(base::DebugFormatter& f) const { detail::debug_record(f, *this); }

}  // namespace vornlib::messages
