// Archives the unpacking targets write from what the input picks, so that the fuzzer
// shapes entries rather than checksums: a list of entries (name, kind, link target,
// mode with its set-id bits, modification time, content), written as a tar archive here
// (GNU long names and link targets, a pax path, a size that lies, where the input asks).
//
// Where the input keeps to the plain forms (the tar kinds below, names as written, sizes
// that tell the truth) `plain` is set, and `expected_files` says what a faithful unpacker
// leaves: each regular file whose name is safe, with the content of its last entry, the
// mode and time of that entry. Entries whose paths clash (a file where a folder must
// be) make no such promise.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/shaped.h"

namespace fuzz {

struct ShapedEntry {
  std::string name;
  char type = '0';  // the tar type flag
  std::string link;
  std::uint32_t mode = 0644;  // permission, sticky and set-id bits
  std::int64_t mtime = 0;
  std::string data;
  std::optional<std::string> pax_path;         // a pax header's path for this entry
  std::optional<std::uint64_t> declared_size;  // a size field that lies
};

struct ExpectedFile {
  std::string data;
  std::uint32_t mode;
  std::int64_t mtime;
};

struct ShapedArchive {
  std::vector<ShapedEntry> entries;
  bool plain = true;
};

// The kinds of a plain archive: file, the old form of a file, hard link, symbolic link,
// character and block device, folder, FIFO.
inline constexpr char kPlainKinds[] = {'0', '\0', '1', '2', '3', '4', '5', '6'};

inline bool is_file_kind(char type) { return type == '0' || type == '\0'; }

// The name's components without empty and "." ones; none when one is "..".
inline std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

inline std::string shaped_name(FuzzedDataProvider& in) {
  static constexpr std::string_view kParts[] = {
      "a", "b", "dir", "..", ".", "", "\xC3\xA9t\xC3\xA9", "x.bin"};
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRandomLengthString(40);
  std::string name = in.ConsumeIntegralInRange(0, 5) == 0 ? "/" : "";
  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) {
    if (name.size() > 0 && name.back() != '/') name += '/';
    if (in.ConsumeIntegralInRange(0, 9) == 0) {
      name += std::string(in.ConsumeIntegralInRange<std::size_t>(90, 140), 'n');
    } else {
      name += pick(in, kParts);
    }
  }
  return name;
}

inline ShapedArchive shaped_archive(FuzzedDataProvider& in) {
  ShapedArchive out;
  for (int n = in.ConsumeIntegralInRange(1, 8); n > 0 && in.remaining_bytes() > 0; --n) {
    ShapedEntry e;
    e.name = shaped_name(in);
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      e.type = in.ConsumeIntegral<char>();
      out.plain = false;
    } else {
      e.type = pick(in, kPlainKinds);
    }
    // A link to nothing would read as a file.
    if (e.type == '1' || e.type == '2') e.link = shaped_name(in);
    if ((e.type == '1' || e.type == '2') && e.link.empty()) e.link = "a";
    e.mode = in.ConsumeIntegral<std::uint16_t>() & 07777;
    e.mtime = in.ConsumeIntegralInRange<std::int64_t>(0, 077777777777);
    if (is_file_kind(e.type) || !out.plain) e.data = in.ConsumeRandomLengthString(600);
    if (e.type == '5' && in.ConsumeBool()) e.name += '/';
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      e.pax_path = shaped_name(in);
      out.plain = false;
    }
    if (in.ConsumeIntegralInRange(0, 31) == 0) {
      e.declared_size = in.ConsumeIntegralInRange<std::uint64_t>(0, 2048);
      out.plain = false;
    }
    // A name that ends with "/" reads as a folder's, a NUL byte ends a name, and an
    // empty one is no name at all.
    if (e.type != '5' && !e.name.empty() && e.name.back() == '/') out.plain = false;
    if (e.name.empty() || e.name.find('\0') != std::string::npos ||
        e.link.find('\0') != std::string::npos) {
      out.plain = false;
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

// What a faithful unpacker of `archive` leaves, by the rules above: safe regular files
// (a leading "/" dropped, no ".." component), the last entry of a name winning; none when
// the archive is not plain or its paths clash.
inline std::optional<std::map<std::string, ExpectedFile>> expected_files(
    const ShapedArchive& archive) {
  if (!archive.plain) return std::nullopt;
  std::map<std::string, ExpectedFile> files;
  std::set<std::string> folders;
  for (const auto& e : archive.entries) {
    auto parts = safe_parts(e.name);
    const bool kept = is_file_kind(e.type) || e.type == '5';
    if (!parts || parts->empty() || !kept) continue;
    std::string path;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      if (i > 0) path += '/';
      path += (*parts)[i];
      if (i + 1 < parts->size() || e.type == '5') folders.insert(path);
    }
    if (is_file_kind(e.type)) files[path] = ExpectedFile{e.data, e.mode, e.mtime};
  }
  for (const auto& [path, file] : files) {
    if (folders.count(path)) return std::nullopt;
  }
  return files;
}

namespace tar {

inline void put_octal(std::string& block, std::size_t at, std::size_t width, std::uint64_t v) {
  for (std::size_t i = width - 1; i-- > 0;) {
    block[at + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  block[at + width - 1] = '\0';
}

inline std::string header(std::string_view name, char type, std::string_view link,
                          std::uint32_t mode, std::int64_t mtime, std::uint64_t size) {
  std::string block(512, '\0');
  std::copy_n(name.data(), std::min<std::size_t>(name.size(), 100), block.data());
  put_octal(block, 100, 8, mode);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  put_octal(block, 124, 12, size);
  put_octal(block, 136, 12, static_cast<std::uint64_t>(mtime));
  block[156] = type;
  std::copy_n(link.data(), std::min<std::size_t>(link.size(), 100), block.data() + 157);
  std::memcpy(block.data() + 257, "ustar  ", 8);
  std::memset(block.data() + 148, ' ', 8);
  std::uint64_t sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  put_octal(block, 148, 7, sum);
  block[155] = ' ';
  return block;
}

inline void data(std::string& out, std::string_view bytes) {
  out.append(bytes);
  out.append((512 - bytes.size() % 512) % 512, '\0');
}

// A GNU long name ('L') or link target ('K') entry.
inline void long_text(std::string& out, char type, std::string_view text) {
  std::string value(text);
  value += '\0';
  out += header("././@LongLink", type, {}, 0644, 0, value.size());
  data(out, value);
}

inline std::string pax_record(std::string_view key, std::string_view value) {
  // "<length> key=value\n", the length counting itself.
  const std::size_t body = key.size() + value.size() + 3;
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace tar

inline std::string tar_of(const ShapedArchive& archive) {
  std::string out;
  for (const auto& e : archive.entries) {
    if (e.pax_path) {
      const std::string records = tar::pax_record("path", *e.pax_path);
      out += tar::header("././@PaxHeader", 'x', {}, 0644, 0, records.size());
      tar::data(out, records);
    }
    if (e.name.size() > 100) tar::long_text(out, 'L', e.name);
    if (e.link.size() > 100) tar::long_text(out, 'K', e.link);
    out += tar::header(e.name, e.type, e.link, e.mode, e.mtime,
                       e.declared_size.value_or(e.data.size()));
    tar::data(out, e.data);
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace fuzz
