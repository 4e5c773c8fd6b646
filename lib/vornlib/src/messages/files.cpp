#include "vornlib/messages/files.h"

#include "fields.h"
#include "json/reader.h"

namespace vornlib::messages {
namespace {

constexpr json::FieldSpec kFileFields[] = {{"name", true}};
constexpr json::RecordSpec kFileSpec{"struct FileMetadata", "struct FileMetadata with 1 element",
                                     kFileFields};
constexpr json::FieldSpec kListFields[] = {{"files", true}};
constexpr json::RecordSpec kListSpec{"struct ListFiles", "struct ListFiles with 1 element",
                                     kListFields};

}  // namespace

json::Result<ListFiles> ListFiles::from_json(std::string_view body) {
  json::Reader r(body);
  ListFiles out;
  auto s = json::read_record(r, kListSpec, [&](std::size_t) -> json::Status {
    out.files.clear();
    if (auto b = r.begin_array(); !b) return b;
    for (;;) {
      auto more = r.next_element();
      if (!more) return more.error();
      if (!*more) return {};
      FileMetadata& file = out.files.emplace_back();
      auto f = json::read_record(
          r, kFileSpec, [&](std::size_t) { return detail::assign(r.read_string(), file.name); });
      if (!f) return f;
    }
  });
  if (!s) return s.error();
  if (auto f = r.finish(); !f) return f.error();
  return out;
}

void FileMetadata::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("FileMetadata").field("name", name).finish();
}

void ListFiles::debug_fmt(base::DebugFormatter& f) const {
  f.debug_struct("ListFiles").field("files", files).finish();
}

}  // namespace vornlib::messages
