#include "unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/walled.h"
#include "platform/archive_library.h"

namespace self_update::package {
namespace {

enum class Format { TarGz, Zip };

// A failure in the archive's own terms; turned into the format's error at the end.
struct Failure {
  std::string text;
};

// The loaded library; only called once unpack_tar_gz or unpack_zip has loaded it.
const platform::ArchiveLibrary& la() { return **platform::archive_library(); }

struct ReaderDeleter {
  void operator()(archive* a) const { la().read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { la().write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string archive_text(archive* a, std::string_view fallback) {
  const char* text = la().error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

base::Result<Reader, Failure> open_reader(std::string_view bytes, Format format) {
  Reader r(la().read_new());
  if (!r) return Failure{"out of memory"};
  if (format == Format::TarGz) {
    la().read_support_filter_gzip(r.get());
    la().read_support_format_tar(r.get());
  } else {
    la().read_support_format_zip(r.get());
  }
  if (la().read_open_memory(r.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Failure{archive_text(r.get(), "cannot open the archive")};
  }
  return r;
}

// The components of an entry's name without empty and "." ones; none when the name is
// one that must never be written (absolute, or with a ".." component).
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

struct Entry {
  std::vector<std::string> parts;
  bool directory;
};

// The ZIP compression methods read, as libarchive names them in the entry's format name
// ("ZIP 2.0 (deflation)"). Its other decoders (LZMA and XZ among them) take their memory
// from the archive's word: a few bytes of LZMA header ask for a 4 GiB dictionary.
constexpr std::string_view kZipMethods[] = {"uncompressed", "deflation", "bzip", "zstd"};

// The method of the ZIP entry whose header was read last, when it is not one of those.
std::optional<std::string> refused_zip_method(archive* a) {
  const char* format = la().format_name(a);
  const std::string_view name = format ? format : "";
  const auto open = name.rfind('(');
  const auto close = name.rfind(')');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const auto method = name.substr(open + 1, close - open - 1);
    for (auto allowed : kZipMethods) {
      if (method == allowed) return std::nullopt;
    }
    return std::string(method);
  }
  return std::string(name);
}

Failure too_large(std::uint64_t max_bytes) {
  return Failure{
      fmt::format("refusing the archive: its files hold more than {} bytes together", max_bytes)};
}

// Why an entry makes the whole archive unsafe, or none.
std::optional<std::string> unsafe(archive_entry* e, std::string_view name) {
  if (la().entry_hardlink(e) || la().entry_symlink(e)) return "a link";
  const auto type = la().entry_filetype(e);
  if (type == AE_IFLNK) return "a link";
  if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
    return "a device, FIFO or socket";
  }
  if (type != AE_IFREG && type != AE_IFDIR) return "neither a file nor a folder";
  if (name.starts_with('/')) return "an absolute name";
  for (const auto& part : components(name)) {
    if (part == "..") return "a \"..\" component";
  }
  if (type == AE_IFREG && components(name).empty()) return "a file without a name";
  return std::nullopt;
}

// First pass: every entry's header, checked before anything is written.
base::Result<std::vector<Entry>, Failure> scan(std::string_view bytes, Format format,
                                               std::uint64_t max_bytes) {
  auto r = open_reader(bytes, format);
  if (!r) return r.error();
  std::vector<Entry> entries;
  std::uint64_t declared = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = la().read_next_header(r->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Failure{archive_text(r->get(), "cannot read the archive")};
    const char* raw = la().entry_pathname(e);
    if (!raw) return Failure{"an entry without a readable name"};
    const std::string_view name(raw);
    if (la().entry_is_encrypted(e)) {
      return Failure{
          fmt::format("entry {:?} is encrypted, and no password is given", base::dbg(name))};
    }
    if (auto why = unsafe(e, name)) {
      return Failure{fmt::format("refusing the archive: entry {:?} is {}", base::dbg(name), *why)};
    }
    if (format == Format::Zip) {
      if (auto method = refused_zip_method(r->get())) {
        return Failure{fmt::format(
            "refusing the archive: entry {:?} is compressed with {:?}, which is not read",
            base::dbg(name), base::dbg(*method))};
      }
    }
    if (la().entry_filetype(e) == AE_IFREG && la().entry_size_is_set(e) && la().entry_size(e) > 0) {
      const auto size = static_cast<std::uint64_t>(la().entry_size(e));
      if (size > max_bytes - declared) return too_large(max_bytes);
      declared += size;
    }
    entries.push_back({components(name), la().entry_filetype(e) == AE_IFDIR});
  }
  return entries;
}

// The number of leading components to drop from every entry.
std::size_t strip_count(const std::vector<Entry>& entries, Format format) {
  if (format != Format::Zip || entries.size() < 2 || entries.front().parts.empty()) return 0;
  const std::string& top = entries.front().parts.front();
  for (const auto& e : entries) {
    if (e.parts.empty() || e.parts.front() != top) return 0;
  }
  return 1;
}

// The data of the current entry from `r` to `w`, counted into `written`.
base::Result<void, Failure> copy_data(archive* r, archive* w, std::uint64_t max_bytes,
                                      std::uint64_t& written) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int d = la().read_data_block(r, &block, &size, &offset);
    if (d == ARCHIVE_EOF) return {};
    if (d < ARCHIVE_WARN) return Failure{archive_text(r, "cannot read an entry")};
    if (size > max_bytes - written) return too_large(max_bytes);
    written += size;
    if (la().write_data_block(w, block, size, offset) < ARCHIVE_WARN) {
      return Failure{archive_text(w, "cannot write an entry")};
    }
  }
}

// Second pass: writes the entries that the scan passed.
base::Result<void, Failure> extract(std::string_view bytes, Format format,
                                    const std::vector<Entry>& entries,
                                    const std::filesystem::path& dir, std::uint64_t max_bytes) {
  auto r = open_reader(bytes, format);
  if (!r) return r.error();
  Writer w(la().write_disk_new());
  if (!w) return Failure{"out of memory"};
  // The names we write are absolute (the folder joined with the checked relative name),
  // so the check for absolute names is the scan's; libarchive still refuses ".." and any
  // link on the way.
  int flags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  if (format == Format::TarGz) flags |= ARCHIVE_EXTRACT_TIME;
  la().write_disk_set_options(w.get(), flags);
  const std::size_t strip = strip_count(entries, format);
  std::uint64_t written = 0;
  for (std::size_t i = 0;; ++i) {
    archive_entry* e = nullptr;
    const int rc = la().read_next_header(r->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return Failure{archive_text(r->get(), "cannot read the archive")};
    base::fault_point::pass("update unpack entry");
    if (i >= entries.size()) return Failure{"the archive changed while it was read"};
    const auto& parts = entries[i].parts;
    if (parts.size() <= strip) continue;  // the top folder itself, or the folder as such
    std::filesystem::path target = dir;
    for (std::size_t k = strip; k < parts.size(); ++k) target /= parts[k];
    la().entry_set_pathname(e, target.c_str());
    if (la().write_header(w.get(), e) < ARCHIVE_WARN) {
      return Failure{archive_text(w.get(), "cannot write an entry")};
    }
    if (!entries[i].directory) {
      if (auto copied = copy_data(r->get(), w.get(), max_bytes, written); !copied) {
        // The file stays whole or not at all: the writer lets go of it, then it goes.
        w.reset();
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        return copied.error();
      }
    }
    if (la().write_finish_entry(w.get()) < ARCHIVE_WARN) {
      return Failure{archive_text(w.get(), "cannot write an entry")};
    }
  }
  if (la().write_close(w.get()) != ARCHIVE_OK) {
    return Failure{archive_text(w.get(), "cannot finish writing")};
  }
  return {};
}

base::Result<void, Failure> unpack(std::string_view bytes, Format format,
                                   const std::filesystem::path& dir, std::uint64_t max_bytes) {
  auto entries = scan(bytes, format, max_bytes);
  if (!entries) return entries.error();
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec) return Failure{fmt::format("cannot create {}: {}", dir.string(), ec.message())};
  // Only a folder without links on its way takes the entries: the link check of
  // libarchive would refuse one anyway.
  const auto real = std::filesystem::canonical(dir, ec);
  if (ec) return Failure{fmt::format("cannot resolve {}: {}", dir.string(), ec.message())};
  return extract(bytes, format, *entries, real, max_bytes);
}

// Whichever the format, a library that cannot be loaded is no fault of the archive.
base::Result<void, UpdateError> load_library() {
  if (auto library = platform::archive_library(); !library) {
    return UpdateError(base::IoError::other(library.error().text));
  }
  return {};
}

}  // namespace

base::Result<void, UpdateError> unpack_tar_gz(std::string_view bytes,
                                              const std::filesystem::path& dir,
                                              std::uint64_t max_bytes) {
  if (auto loaded = load_library(); !loaded) return loaded;
  auto done = unpack(bytes, Format::TarGz, dir, max_bytes);
  if (!done) return UpdateError(base::IoError::other(done.error().text));
  return {};
}

base::Result<void, UpdateError> unpack_zip(std::string_view bytes, const std::filesystem::path& dir,
                                           std::uint64_t max_bytes) {
  if (auto loaded = load_library(); !loaded) return loaded;
  auto done = unpack(bytes, Format::Zip, dir, max_bytes);
  if (!done)
    return UpdateError(wrapped::ZipExtractError{"invalid Zip archive: " + done.error().text});
  return {};
}

}  // namespace self_update::package
