#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/io_error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "edge.h"
#include "platform/file_replace.h"
#include "replace.h"
#include "self_update/update.h"

namespace self_update {
namespace {

constexpr std::string_view kReplaceLog = "self_update";

namespace fs = std::filesystem;
using Done = base::Result<void, UpdateError>;

UpdateError os_error(std::string context) {
  return base::IoError::from_errno(errno, std::move(context));
}

// A path as log lines show it: bytes that are no UTF-8 become U+FFFD.
std::string shown(const fs::path& path) { return base::to_valid_utf8(path.native()); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies `from` into `to`, gives it `mode` and flushes it to the disk.
Done copy_into(const fs::path& from, platform::StagedFile& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return os_error(from.string());
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(from.string());
    if (n == 0) break;
    if (auto w = to.write({buffer, static_cast<std::size_t>(n)}); !w) return w.error();
  }
  if (auto m = to.set_mode(mode); !m) return m.error();
  if (auto f = to.flush(); !f) return f.error();
  return {};
}

// A new file beside `executable` holding a copy of `from`, with `mode`; its name is
// unique, so that nothing lying there is ever taken over. Removed again unless renamed.
base::Result<platform::StagedFile, UpdateError> stage_copy(const fs::path& from,
                                                           const fs::path& beside, mode_t mode) {
  auto staged = platform::StagedFile::create_unique(beside.parent_path() /
                                                    ("." + beside.filename().string() + ".XXXXXX"));
  if (!staged) return staged.error();
  if (auto ok = copy_into(from, *staged, mode); !ok) return ok.error();
  if (auto closed = staged->close(); !closed) return closed.error();
  return std::move(*staged);
}

// Makes `backup` a second name of `executable`, or a copy of it where the file system
// cannot link.
Done keep_backup(const fs::path& executable, const fs::path& backup, mode_t mode) {
  if (::link(executable.c_str(), backup.c_str()) == 0) return {};
  if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    return os_error(backup.string());
  }
  auto copy = platform::StagedFile::create(backup, 0600);
  if (!copy) return copy.error();
  if (auto ok = copy_into(executable, *copy, mode); !ok) return ok.error();
  copy->keep();
  return {};
}

}  // namespace

Done flush_folder(const fs::path& folder) {
  if (auto flushed = platform::flush_folder(folder); !flushed) return flushed.error();
  return {};
}

base::Result<fs::path, UpdateError> current_executable(const fs::path& link) {
  std::error_code ec;
  fs::path path = fs::read_symlink(link, ec);
  if (ec) return base::IoError(ec, link.string());
  if (path.string().ends_with(" (deleted)")) {
    return base::IoError::other(fmt::format(
        "the running executable {} has been deleted; there is nothing to replace", path.string()));
  }
  return path;
}

Done apply_update(const fs::path& dir, const fs::path& executable) {
  return at_edge<void>([&] { return apply_update(dir, executable, flush_folder); });
}

Done apply_update(const fs::path& dir, const fs::path& executable, const FolderFlush& flush) {
  VORN_INFO(kReplaceLog, "Updating app from '{}'", shown(dir));
  if (!executable.has_filename()) return UpdateError::no_file_name_error(executable.string());
  const fs::path name = executable.filename();
  const fs::path new_executable = dir / name;
  fs::path backup = executable;
  backup += ".old";

  // Only a regular file of the unpacked build is installed, never a link that could
  // point anywhere.
  struct stat fresh {};
  if (::lstat(new_executable.c_str(), &fresh) != 0) return os_error(new_executable.string());
  if (!S_ISREG(fresh.st_mode)) {
    return base::IoError::other(fmt::format("'{}' is not a regular file", new_executable.string()));
  }
  struct stat old {};
  if (::stat(executable.c_str(), &old) != 0) return os_error(executable.string());
  // The archive keeps no usable mode: the new build runs with the old one's.
  const mode_t mode = old.st_mode & 07777;

  // The copy lands in the executable's own folder, so the last step is a rename within
  // one file system whatever folder the build was unpacked to.
  auto staged = stage_copy(new_executable, executable, mode);
  if (!staged) return staged.error();

  struct stat existing {};
  if (::lstat(backup.c_str(), &existing) == 0) {
    VORN_INFO(kReplaceLog, "Removing '{}'", shown(backup));
    std::error_code ec;
    fs::remove(backup, ec);
    if (ec) return base::IoError(ec, backup.string());
  } else if (errno != ENOENT) {
    return os_error(backup.string());
  }

  VORN_INFO(kReplaceLog, "Renaming '{}' -> '{}'", shown(executable), shown(backup));
  if (auto ok = keep_backup(executable, backup, mode); !ok) return ok.error();

  VORN_INFO(kReplaceLog, "Renaming '{}' -> '{}'", shown(new_executable), shown(executable));
  if (auto renamed = staged->rename_to(executable); !renamed) return renamed.error();
  // From here the new build is installed: a flush that fails leaves the renames to the
  // file system's own write-back, and reporting a failure would have the caller treat
  // an installed update as one that did not happen.
  const fs::path folder =
      executable.parent_path().empty() ? fs::path(".") : executable.parent_path();
  if (auto flushed = flush(folder); !flushed) {
    VORN_WARN(kReplaceLog, "Installed '{}', but flushing its folder to the disk failed: {}",
              shown(executable), flushed.error());
  }
  return {};
}

namespace {

Done self_update_in_private_folder(const vornlib::messages::Package& package,
                                   const fs::path& executable, const DownloadSettings& settings) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return base::IoError(ec, "temporary folder");
  // A folder of our own for each update (mkdtemp makes it 0700): nothing that lay in the
  // temporary folder before can be taken for the new build.
  std::string folder = (temp / "vorn-update-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return os_error(folder);
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_after{folder};

  auto build = package::download_package(package, folder, settings);
  if (!build) return build.error();
  return apply_update(*build, executable);
}

}  // namespace

Done run_self_update(const vornlib::messages::Package& package, const fs::path& executable,
                     const DownloadSettings& settings) {
  return at_edge<void>(
      [&] { return self_update_in_private_folder(package, executable, settings); });
}

}  // namespace self_update
