// The file list of a bucket key (list_files reply), read straight from the text with
// positions: {"files":[{"name":"a.txt"},...]}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "json/error.h"

namespace vornlib::messages {

struct FileMetadata {
  std::string name;
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const FileMetadata&) const = default;
};

struct ListFiles {
  std::vector<FileMetadata> files;

  static json::Result<ListFiles> from_json(std::string_view body);
  void debug_fmt(base::DebugFormatter& f) const;
  bool operator==(const ListFiles&) const = default;
};

}  // namespace vornlib::messages
