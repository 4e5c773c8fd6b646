// Names the server sends that end up in paths and archives, from the input (the first
// byte chooses):
//
// Container references: valid exactly as the engine's grammar says (checked beside a
// regular expression); a valid one names its working directory with one path component
// of its own (two references share one only when they differ by the leading "/"); a
// reference goes into an engine path as one segment, and an image name as its segments,
// only when no part between slashes is empty, "." or "..", and then decodes back to it.
//
// Query parameters of any bytes: the query has one "key=value" per parameter and each
// decodes back to what was given.
//
// The copy-in tar writer: the entry name made of a copy's folder and a listed name of
// any bytes has no root, no empty, "." or ".." component; an archive is written only for
// a name without a NUL byte, a root, a drive or a ".." component, and read back by
// libarchive it holds that one regular file under that name with its bytes, which the
// copy-out unpacker writes to that name in a fresh folder and nowhere else
// (common/fresh_dir.h).
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/check.h"
#include "common/fresh_dir.h"
#include "engine/encoding.h"
#include "engine/tar_archive.h"
#include "execution/containers/container_reference.h"
#include "execution/containers/container_work_dir.h"
#include "platform/archive_library.h"

namespace {

namespace execution = provider::execution;

std::optional<std::string> percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;  // a byte the encoding must not leave as it is
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find_first_of(separators, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool engine_parts_ok(std::string_view reference) {
  for (auto part : split(reference, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string_view without_root(std::string_view reference) {
  if (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  return reference;
}

void container_reference(std::string_view reference, std::string_view other) {
  static const std::regex grammar("/?[A-Za-z0-9][A-Za-z0-9_.-]*");
  const bool valid = execution::is_valid_container_reference(reference);
  fuzz::check(valid == std::regex_match(reference.begin(), reference.end(), grammar),
              "a reference was judged against the grammar");
  auto checked = execution::check_container_reference(reference);
  fuzz::check(checked.has_value() == valid, "the check disagrees with the test");
  if (!checked) {
    fuzz::check(checked.error().display().find("Invalid container reference") != std::string::npos,
                "a refused reference without its text");
  } else {
    const std::string name = execution::work_dir_name(reference);
    fuzz::check(name.starts_with("_vorn_compute_") && name.find('/') == std::string::npos &&
                    name.find('\0') == std::string::npos && name != "." && name != "..",
                "a working directory's name is not one component of its own");
    if (execution::is_valid_container_reference(other)) {
      fuzz::check((name == execution::work_dir_name(other)) ==
                      (without_root(reference) == without_root(other)),
                  "two references share a working directory, or one has two");
    }
  }

  const bool parts_ok = engine_parts_ok(reference);
  auto segment = engine::path_segment(reference);
  fuzz::check(segment.has_value() == parts_ok, "a reference was taken as a path segment or not");
  if (segment) {
    fuzz::check(segment->find('/') == std::string::npos, "a segment holds a \"/\"");
    fuzz::check(percent_decoded(*segment) == reference, "a segment does not decode back");
  } else {
    fuzz::check(segment.error().kind() == engine::EngineError::Kind::InvalidReference,
                "a refused reference is no InvalidReference");
  }
  auto image = engine::image_path(reference);
  fuzz::check(image.has_value() == parts_ok, "an image name was taken as a path or not");
  if (image) {
    const auto parts = split(*image, "/");
    const auto given = split(reference, "/");
    fuzz::check(parts.size() == given.size(), "an image path has other segments");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      fuzz::check(percent_decoded(parts[i]) == given[i], "an image segment does not decode back");
    }
  }
}

void query(FuzzedDataProvider& in) {
  engine::Query q;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string key = in.ConsumeRandomLengthString(16);
    q.emplace_back(std::move(key), in.ConsumeRandomLengthString(32));
  }
  const std::string text = engine::query_string(q);
  if (q.empty()) {
    fuzz::check(text.empty(), "no parameters make a query");
    return;
  }
  fuzz::check(text.starts_with('?'), "a query without its \"?\"");
  const auto pairs = split(std::string_view(text).substr(1), "&");
  fuzz::check(pairs.size() == q.size(), "a parameter was split or merged");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto halves = split(pairs[i], "=");
    fuzz::check(halves.size() == 2 && percent_decoded(halves[0]) == q[i].first &&
                    percent_decoded(halves[1]) == q[i].second,
                "a parameter does not decode back");
  }
}

bool has_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// Whether the writer may take `name`: no NUL byte, no root or drive, some component, and
// none of them "..".
bool writable(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.empty() || name.front() == '/' ||
      name.front() == '\\' || has_drive(name)) {
    return false;
  }
  bool some = false;
  for (auto part : split(name, "/\\")) {
    if (part == "..") return false;
    some = some || (!part.empty() && part != ".");
  }
  return some;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { (*platform::archive_library())->read_free(a); }
};

// The archive's entries as libarchive reads them, checked to be the one regular file.
void read_back(std::string_view archive, const std::string& name, std::string_view content) {
  const auto& la = **platform::archive_library();
  std::unique_ptr<struct archive, ArchiveFree> reader(la.read_new());
  la.read_support_format_tar(reader.get());
  la.read_support_format_gnutar(reader.get());
  fuzz::check(la.read_open_memory(reader.get(), archive.data(), archive.size()) == ARCHIVE_OK,
              "the archive does not open");
  struct archive_entry* entry = nullptr;
  fuzz::check(la.read_next_header(reader.get(), &entry) == ARCHIVE_OK, "the archive has no entry");
  const char* read_name = la.entry_pathname(entry);
  fuzz::check(read_name != nullptr && read_name == name, "the entry reads back under another name");
  fuzz::check(la.entry_filetype(entry) == AE_IFREG && la.entry_hardlink(entry) == nullptr,
              "the entry is no regular file");
  fuzz::check(la.entry_perm(entry) == 0644, "the entry's mode is not 0644");
  fuzz::check(la.entry_size(entry) == static_cast<la_int64_t>(content.size()),
              "the entry's size differs");
  std::string data;
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = la.read_data_block(reader.get(), &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    fuzz::check(r == ARCHIVE_OK, "the entry's data does not read");
    data.resize(static_cast<std::size_t>(offset));
    data.append(static_cast<const char*>(block), size);
  }
  fuzz::check(data == content, "the entry's bytes differ");
  fuzz::check(la.read_next_header(reader.get(), &entry) == ARCHIVE_EOF,
              "the archive holds more than one entry");
}

void tar_writer(FuzzedDataProvider& in) {
  static fuzz::FreshDirs dirs;
  const std::string local_path = in.ConsumeRandomLengthString(64);
  const std::string listed = in.ConsumeRandomLengthString(160);
  const bool raw = in.ConsumeBool();
  const std::string content = in.ConsumeRemainingBytesAsString();

  const std::string name = raw ? listed : engine::entry_name(local_path, listed);
  if (!raw) {
    fuzz::check(name.empty() || (name.front() != '/' && name.find('\\') == std::string::npos),
                "an entry name keeps a root or a backslash");
    for (auto part : split(name, "/")) {
      fuzz::check(name.empty() || (!part.empty() && part != "."),
                  "an entry name keeps an empty or \".\" component");
    }
  }
  auto archive = engine::single_file_tar(name, content);
  fuzz::check(archive.has_value() == writable(name), "a name was written or refused otherwise");
  if (!archive) {
    const auto kind = name.find('\0') != std::string::npos ? engine::TarError::Kind::NulInName
                                                           : engine::TarError::Kind::BadName;
    fuzz::check(archive.error().kind() == kind && !archive.error().display().empty(),
                "a refused name is refused for another reason");
    return;
  }
  auto head = engine::single_file_tar_head(name, content.size());
  fuzz::check(head && *head + content + engine::single_file_tar_tail(content.size()) == *archive,
              "the archive in parts is not the archive whole");
  // A raw name may read back otherwise (a final "/" makes a folder of it); only what a
  // copy writes is read back.
  if (raw) return;
  read_back(*archive, name, content);

  const auto dir = dirs.fresh();
  auto unpacked = engine::unpack_tar(*archive, dir);
  if (!unpacked) fuzz::fail("the archive does not unpack: " + unpacked.error().display());
  std::ifstream file(dir / name, std::ios::binary);
  fuzz::check(file.is_open(), "the file is not where its name says");
  const std::string written((std::istreambuf_iterator<char>(file)), {});
  fuzz::check(written == content, "the unpacked file's bytes differ");
  fuzz::check(dirs.check_and_clear() == content.size(), "more was unpacked than the one file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::string reference = in.ConsumeRandomLengthString(64);
      container_reference(reference, in.ConsumeRemainingBytesAsString());
      break;
    }
    case 1:
      query(in);
      break;
    default:
      tar_writer(in);
      break;
  }
  return 0;
}
