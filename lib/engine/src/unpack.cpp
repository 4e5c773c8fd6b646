// The unpacking of an archive that a container handed out. Its entries come from files
// the job controls, so every name is made relative to the working directory one
// component at a time, never through a symbolic link, and only plain files and
// directories are made.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/walled.h"
#include "engine/tar_archive.h"
#include "platform/archive_library.h"

namespace engine {
namespace {

using base::IoError;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

IoError errno_error(std::string context) { return IoError::from_errno(errno, std::move(context)); }

// The loaded library; only called once tar_reader() has loaded it.
const platform::ArchiveLibrary& la() { return **platform::archive_library(); }

struct ArchiveFree {
  void operator()(struct archive* a) const { la().read_free(a); }
};

IoError archive_error(struct archive* a) {
  const char* text = la().error_string(a);
  return IoError::other(text != nullptr ? text : "the archive cannot be read");
}

// The entry's name as components below the working directory: empty and "." components
// dropped, a leading root ignored; nullopt when a component is "..".
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Opens the directory `name` inside `parent`, making it first when `create` and it is
// missing; a symbolic link or anything else that is not a directory fails.
base::Result<Fd, IoError> enter_directory(int parent, const std::string& name,
                                          const std::string& path, bool create = true) {
  if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
    return errno_error("creating directory " + path);
  }
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno_error("opening directory " + path);
  return fd;
}

// The directory that holds the entry's last component, made as needed.
base::Result<Fd, IoError> open_parent(int root, const std::vector<std::string>& parts,
                                      const std::string& path, bool create = true) {
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return errno_error("opening the working directory");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = enter_directory(dir.get(), parts[i], path, create);
    if (!next) return next.error();
    dir = std::move(*next);
  }
  return dir;
}

// Sets the modification time (the access time is left) and takes away every write
// permission when the entry's mode lacks the owner's.
base::Result<void, IoError> apply_metadata(int fd, std::int64_t mtime, long mtime_nsec,
                                           unsigned mode, const std::string& path) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = mtime_nsec;
  if (::futimens(fd, times) != 0) return errno_error("setting the time of " + path);
  if ((mode & 0200) == 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error("reading the mode of " + path);
    if (::fchmod(fd, st.st_mode & 07555) != 0) {
      return errno_error("making read-only " + path);
    }
  }
  return {};
}

// Writes the entry's data into a new file `name` in `dir`, replacing any file of that
// name (a directory of that name fails).
base::Result<void, IoError> write_file(struct archive* a, struct archive_entry* entry, int dir,
                                       const std::string& name, const std::string& path) {
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(dir, name.c_str(), flags, 0666));
  if (fd.get() < 0 && errno == EEXIST) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return IoError::from_errno(EISDIR, "writing file " + path);
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) return errno_error("replacing file " + path);
    fd = Fd(::openat(dir, name.c_str(), flags, 0666));
  }
  if (fd.get() < 0) return errno_error("creating file " + path);

  auto fail = [&](IoError error) -> base::Result<void, IoError> {
    ::unlinkat(dir, name.c_str(), 0);
    return error;
  };
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = la().read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error(a));
    const char* bytes = static_cast<const char*>(block);
    while (size > 0) {
      ssize_t n = ::pwrite(fd.get(), bytes, size, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error("writing file " + path));
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  // A sparse file's hole at the end takes no block.
  if (::ftruncate(fd.get(), static_cast<off_t>(la().entry_size(entry))) != 0) {
    return fail(errno_error("writing file " + path));
  }
  auto meta = apply_metadata(fd.get(), la().entry_mtime(entry), la().entry_mtime_nsec(entry),
                             la().entry_perm(entry), path);
  if (!meta) return fail(meta.error());
  return {};
}

struct PendingDirectory {
  std::vector<std::string> parts;
  std::string path;
  std::int64_t mtime;
  long mtime_nsec;
  unsigned mode;
};

using Reader = std::unique_ptr<struct archive, ArchiveFree>;

base::Result<Reader, IoError> tar_reader() {
  if (auto library = platform::archive_library(); !library) {
    return IoError::other(library.error().text);
  }
  Reader reader(la().read_new());
  if (!reader) return IoError::from_errno(ENOMEM, "reading the archive");
  la().read_support_format_tar(reader.get());
  la().read_support_format_gnutar(reader.get());
  la().read_support_format_empty(reader.get());
  return reader;
}

// Every entry of the opened archive below `work_dir`, by the rules of `unpack_tar`.
base::Result<void, IoError> unpack_entries(struct archive* reader,
                                           const std::filesystem::path& work_dir) {
  std::error_code ec;
  std::filesystem::create_directories(work_dir, ec);
  if (ec) return IoError(ec, "creating the working directory " + work_dir.string());
  Fd root(::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return errno_error("opening the working directory " + work_dir.string());

  std::vector<PendingDirectory> directories;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = la().read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archive_error(reader);
    base::fault_point::pass("engine unpack entry");

    const char* raw = la().entry_pathname(entry);
    std::string path = raw != nullptr ? raw : "";
    auto parts = safe_components(path);
    if (!parts || parts->empty()) continue;  // climbs out, or the working directory itself

    auto type = la().entry_filetype(entry);
    if (type == AE_IFDIR) {
      directories.push_back(PendingDirectory{std::move(*parts), path, la().entry_mtime(entry),
                                             la().entry_mtime_nsec(entry), la().entry_perm(entry)});
      continue;
    }
    // Links, devices and FIFOs are not made: a link could lead a later entry out of the
    // working directory, and the others are no files to copy.
    if (type != AE_IFREG || la().entry_hardlink(entry) != nullptr) continue;

    auto dir = open_parent(root.get(), *parts, path);
    if (!dir) return dir.error();
    auto written = write_file(reader, entry, dir->get(), parts->back(), path);
    if (!written) return written.error();
  }

  // Made in archive order, then their times and modes set innermost last first, so that
  // neither making a child nor a read-only parent gets in the way.
  for (bool create : {true, false}) {
    for (std::size_t k = 0; k < directories.size(); ++k) {
      const PendingDirectory& d = directories[create ? k : directories.size() - 1 - k];
      auto parent = open_parent(root.get(), d.parts, d.path, create);
      if (!parent) return parent.error();
      auto fd = enter_directory(parent->get(), d.parts.back(), d.path, create);
      if (!fd) return fd.error();
      if (!create) {
        auto meta = apply_metadata(fd->get(), d.mtime, d.mtime_nsec, d.mode, d.path);
        if (!meta) return meta.error();
      }
    }
  }
  return {};
}

// `open` opens the reader on its source; what anything throws becomes a general I/O
// error, and the reader is freed either way.
template <class Open>
base::Result<void, IoError> unpack_with(const std::filesystem::path& work_dir, Open&& open) {
  std::exception_ptr failure;
  auto done =
      base::walled(failure, base::Result<void, IoError>(), [&]() -> base::Result<void, IoError> {
        auto reader = tar_reader();
        if (!reader) return reader.error();
        if (open(reader->get()) != ARCHIVE_OK) return archive_error(reader->get());
        return unpack_entries(reader->get(), work_dir);
      });
  if (failure) return IoError::other(base::exception_text(failure));
  return done;
}

}  // namespace

base::Result<void, IoError> unpack_tar(std::string_view archive,
                                       const std::filesystem::path& work_dir) {
  return unpack_with(work_dir, [&](struct archive* reader) {
    return la().read_open_memory(reader, archive.data(), archive.size());
  });
}

base::Result<void, IoError> unpack_tar_from(int fd, const std::filesystem::path& work_dir) {
  return unpack_with(
      work_dir, [&](struct archive* reader) { return la().read_open_fd(reader, fd, 64 * 1024); });
}

}  // namespace engine
