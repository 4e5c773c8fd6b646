#include "platform/path_watch.h"

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/quoted.h"

namespace platform {

void WatchError::debug_fmt(base::DebugFormatter& f) const {
  f.debug_tuple("WatchError").field(message_).finish();
}

void throw_exception_from_error(const WatchError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

std::optional<std::string_view> unnotified_file_system(unsigned long type) {
  // The magic numbers of <linux/magic.h>, written out so that an older header misses none.
  struct Known {
    std::uint32_t magic;
    std::string_view name;
  };
  static constexpr Known kUnnotified[] = {
      {0x6969, "nfs"},        {0x517B, "smb"},      {0xFF534D42, "cifs"}, {0xFE534D42, "smb2"},
      {0x65735546, "fuse"},   {0x01021997, "9p"},   {0x00C36400, "ceph"}, {0x6B414653, "afs"},
      {0x5346414F, "afs"},    {0x73757245, "coda"}, {0x564C, "ncp"},      {0x47504653, "gpfs"},
      {0x0BD00BD0, "lustre"},
  };
  // f_type is a signed word: the larger numbers may come sign-extended.
  const auto magic = static_cast<std::uint32_t>(type);
  for (const Known& known : kUnnotified) {
    if (known.magic == magic) return known.name;
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

// What tells of a path in a folder: the entry made, written, touched or chmod-ed,
// removed, renamed away or over; and of the folder itself: removed or renamed.
constexpr std::uint32_t kWatchMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;

// As many links as the kernel follows in one lookup.
constexpr int kMostLinks = 40;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The path without "." and ".." steps and without a separator at its end; a relative
// path's folder is the current one.
fs::path normal(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// `path` and, where it is a symbolic link, every link on the way to its target and the
// target itself: a change of any of them changes what the path names.
std::vector<fs::path> with_link_targets(const fs::path& path) {
  std::vector<fs::path> paths{normal(path)};
  for (int hops = 0; hops < kMostLinks; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(paths.back(), ec))) break;
    const fs::path link = fs::read_symlink(paths.back(), ec);
    if (ec) break;
    paths.push_back(normal(link.is_absolute() ? link : folder_of(paths.back()) / link));
  }
  return paths;
}

class InotifyWatch final : public PathWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override {
    // Removing the watches tells a reader of a copy of the descriptor (IN_IGNORED) that
    // the watch is over; the instance itself lasts as long as such a copy.
    for (const auto& [wd, names] : folders_) ::inotify_rm_watch(fd_, wd);
    ::close(fd_);
  }

  int descriptor() const override { return fd_; }

  base::Result<void, WatchError> watch(const std::vector<fs::path>& paths) override {
    Folders folders;
    for (const fs::path& asked : paths) {
      for (const fs::path& path : with_link_targets(asked)) {
        const fs::path folder = folder_of(path);
        auto watched = watch_nearest(folder, path.filename().native(), folders);
        if (!watched) return watched.error();
        // The folder itself is watched in its own folder, unless it is the root.
        const fs::path above = folder_of(folder);
        if (*watched != folder || !folder.has_filename() || above == folder) continue;
        if (auto outer = watch_nearest(above, folder.filename().native(), folders); !outer) {
          return outer.error();
        }
      }
    }
    std::vector<int> stale;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [wd, names] : folders_) {
        if (!folders.contains(wd)) stale.push_back(wd);
      }
      folders_ = std::move(folders);
    }
    // Its IN_IGNORED then concerns no folder watched.
    for (int wd : stale) ::inotify_rm_watch(fd_, wd);
    return {};
  }

  bool take_changes() override {
    alignas(inotify_event) char buffer[8192];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A descriptor that cannot be read tells nothing sure: take it as a change.
      if (n < 0) return changed || errno != EAGAIN;
      if (n == 0) return changed;
      std::lock_guard lock(mutex_);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        changed = concerns_watched(*event) || changed;
      }
    }
  }

 private:
  // Per watch descriptor, the names in its folder that are watched.
  using Folders = std::map<int, std::vector<std::string>>;

  // Watches `folder` for `name`, or, where the folder does not exist, the nearest folder
  // above it for the name of the folder on the way. Gives the folder watched.
  base::Result<fs::path, WatchError> watch_nearest(fs::path folder, std::string name,
                                                   Folders& folders) {
    for (;;) {
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
      if (wd >= 0) {
        std::vector<std::string>& names = folders[wd];
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        if (auto sends = sends_notices(folder); !sends) return sends.error();
        return base::Result<fs::path, WatchError>(boost::system::in_place_value, folder);
      }
      const int error = errno;
      const fs::path above = folder_of(folder);
      const bool missing = error == ENOENT || error == ENOTDIR;
      if (!missing || above == folder || !folder.has_filename()) {
        return watch_error(error, folder);
      }
      name = folder.filename().native();
      folder = above;
    }
  }

  static base::Result<void, WatchError> sends_notices(const fs::path& folder) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return {};  // its watch stands: take it as local
    auto unnotified = unnotified_file_system(static_cast<unsigned long>(fs.f_type));
    if (!unnotified) return {};
    return WatchError(
        fmt::format("{} lies on a file system ({}) that sends no notice of changes made elsewhere",
                    base::quoted(folder.native()), *unnotified));
  }

  static WatchError watch_error(int error, const fs::path& folder) {
    if (error == ENOSPC) {
      return WatchError("the limit on inotify watches (fs.inotify.max_user_watches) is reached");
    }
    return WatchError(
        fmt::format("{} cannot be watched: {}", base::quoted(folder.native()), errno_text(error)));
  }

  bool concerns_watched(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return true;
    auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return false;
    if (event.mask & IN_IGNORED) {
      folders_.erase(folder);
      return true;
    }
    // Of the folder itself: removed, renamed, its mode changed.
    if (event.len == 0 || event.name[0] == '\0') return true;
    const std::string_view name(event.name, ::strnlen(event.name, event.len));
    const auto& names = folder->second;
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  const int fd_;
  std::mutex mutex_;
  Folders folders_;  // under mutex_
};

}  // namespace

base::Result<std::unique_ptr<PathWatch>, WatchError> make_path_watch() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE) {
      return WatchError(
          "the limit on inotify instances (fs.inotify.max_user_instances) or on open files is "
          "reached");
    }
    return WatchError("no inotify instance can be made: " + errno_text(error));
  }
  return std::unique_ptr<PathWatch>(std::make_unique<InotifyWatch>(fd));
}

}  // namespace platform
