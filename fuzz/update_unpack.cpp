// The update package unpacker, into a fresh folder each run (common/update_input.h: byte
// 0's low bit names a ".tar.gz" or a ".zip"). Bit 1 chooses the input's form: the rest
// is the archive's bytes, or the entries of an archive written here
// (common/shaped_archive.h; gzip by zlib, ZIP entries stored or compressed with bzip2 or
// zstd by the tests' writer), so that the fuzzer shapes entries rather than checksums.
//
// Whatever the archive holds, nothing lands outside the folder, no link, device, FIFO or
// set-user-id file is made (common/fresh_dir.h), and no more than the bound is written.
// From entries of the plain forms: an archive with an unsafe entry (a link, a device or
// FIFO, an absolute name, a ".." component, a file without a name) is refused whole,
// with nothing written; any other whose paths do not clash unpacks, every file there
// with its last entry's bytes (and time, from a tar), a ZIP's single top folder
// stripped.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fresh_dir.h"
#include "common/shaped_archive.h"
#include "common/update_input.h"
#include "unpack.h"
#include "zip_writer.h"

namespace {

// Small, so that an archive that unpacks to much more is caught quickly and the disk
// stays clear.
constexpr std::uint64_t kBound = 8 << 20;

std::string gzip(std::string_view bytes, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fuzz::fail("zlib cannot start");
  }
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) fuzz::fail("zlib cannot finish");
  return out;
}

// The Unix mode a ZIP entry carries for the entry's tar kind.
std::uint32_t zip_mode(const fuzz::ShapedEntry& e) {
  switch (e.type) {
    case '2':
      return S_IFLNK | 0777;
    case '3':
      return S_IFCHR | e.mode;
    case '4':
      return S_IFBLK | e.mode;
    case '6':
      return S_IFIFO | e.mode;
    default:
      return S_IFREG | e.mode;
  }
}

std::string zip_of(const fuzz::ShapedArchive& archive, FuzzedDataProvider& in) {
  static constexpr test_zip::Method kMethods[] = {test_zip::Method::Stored, test_zip::Method::Bzip2,
                                                  test_zip::Method::Zstd};
  std::vector<test_zip::Entry> entries;
  for (const auto& e : archive.entries) {
    test_zip::Entry z;
    z.name = e.name;
    if (e.type == '5' && !z.name.ends_with('/')) z.name += '/';
    z.data = e.type == '2' ? e.link : e.data;
    z.mode = zip_mode(e);
    z.method = fuzz::pick(in, kMethods);
    entries.push_back(std::move(z));
  }
  return test_zip::make_zip(entries);
}

// Whether the entry reads as a file: a ZIP has no hard links (the entry is a file here),
// and libarchive's ZIP reader takes a FIFO's mode for a file's (devices and sockets keep
// theirs).
bool reads_as_file(const fuzz::ShapedEntry& e, bool zip) {
  return fuzz::is_file_kind(e.type) || (zip && (e.type == '1' || e.type == '6'));
}

// Whether the unpacker must refuse the entry, by its rules.
bool unsafe(const fuzz::ShapedEntry& e, bool zip) {
  const bool file = reads_as_file(e, zip);
  if (!file && e.type != '5') return true;  // a link, a device or a FIFO
  if (e.name.starts_with('/')) return true;
  const auto parts = fuzz::safe_parts(e.name);
  return !parts || (file && parts->empty());
}

// What a plain archive that is refused for none of its entries leaves: its files by
// path (a ZIP's single top folder stripped); none when its paths clash.
std::optional<std::map<std::string, fuzz::ExpectedFile>> expected_files(
    const fuzz::ShapedArchive& archive, bool zip) {
  std::vector<std::vector<std::string>> names;
  for (const auto& e : archive.entries) names.push_back(*fuzz::safe_parts(e.name));
  std::size_t strip = 0;
  if (zip && names.size() >= 2 && !names.front().empty()) {
    strip = 1;
    for (const auto& parts : names) {
      if (parts.empty() || parts.front() != names.front().front()) strip = 0;
    }
  }
  std::map<std::string, fuzz::ExpectedFile> files;
  std::set<std::string> folders;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& e = archive.entries[k];
    const bool folder = e.type == '5';
    std::string path;
    for (std::size_t i = strip; i < names[k].size(); ++i) {
      if (!path.empty()) path += '/';
      path += names[k][i];
      if (i + 1 < names[k].size() || folder) folders.insert(path);
    }
    if (path.empty()) continue;
    if (!folder) files[path] = fuzz::ExpectedFile{e.data, e.mode, e.mtime};
  }
  for (const auto& [path, file] : files) {
    if (folders.count(path)) return std::nullopt;
  }
  return files;
}

void shaped(FuzzedDataProvider& in, bool zip, const std::filesystem::path& dir) {
  const auto archive = fuzz::shaped_archive(in);
  const std::string bytes =
      zip ? zip_of(archive, in) : gzip(fuzz::tar_of(archive), in.ConsumeIntegralInRange(0, 9));
  auto unpacked = zip ? self_update::package::unpack_zip(bytes, dir, kBound)
                      : self_update::package::unpack_tar_gz(bytes, dir, kBound);
  if (!unpacked) fuzz::check(!unpacked.error().display().empty(), "an error without a text");
  if (!archive.plain) return;
  // libarchive's ZIP reader takes a backslash in a name for a "/".
  for (const auto& e : archive.entries) {
    if (zip && e.name.find('\\') != std::string::npos) return;
  }
  for (const auto& e : archive.entries) {
    if (unsafe(e, zip)) {
      if (unpacked) fuzz::fail("an archive with an unsafe entry was unpacked: " + e.name);
      fuzz::check(std::filesystem::is_empty(dir), "a refused archive left entries behind");
      return;
    }
  }
  const auto files = expected_files(archive, zip);
  if (!files) return;
  if (!unpacked) fuzz::fail("a safe archive was refused: " + unpacked.error().display());
  for (const auto& [name, file] : *files) {
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fuzz::fail("a file of the archive is missing: " + name);
    }
    std::ifstream f(dir / name, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(f)), {});
    fuzz::check(data == file.data, "a file's bytes differ from its last entry's");
    if (!zip)
      fuzz::check(st.st_mtim.tv_sec == file.mtime, "a file's time differs from its entry's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::FreshDirs dirs;
  if (size == 0) return 0;
  const bool zip = fuzz::archive_kind(data[0]) == fuzz::ArchiveKind::Zip;
  const auto dir = dirs.fresh();
  if ((data[0] & 2) != 0) {
    FuzzedDataProvider in(data + 1, size - 1);
    shaped(in, zip, dir);
  } else {
    const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto unpacked = zip ? self_update::package::unpack_zip(archive, dir, kBound)
                        : self_update::package::unpack_tar_gz(archive, dir, kBound);
    if (!unpacked) fuzz::check(!unpacked.error().display().empty(), "an error without a text");
  }
  fuzz::check(dirs.check_and_clear() <= kBound, "more written than the bound");
  return 0;
}
