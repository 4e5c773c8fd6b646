#include "file_replacement.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <system_error>

#include "all_configs_log.h"
#include "base/log.h"
#include "platform/file_replace.h"

namespace config::all_configs {
namespace {

namespace fs = std::filesystem;

// The file a path finally names, following symbolic links, so that a link to the file
// stays a link.
base::Result<fs::path, ConfigFileError> final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path link = fs::read_symlink(path, ec);
    if (ec) return ConfigFileError(ConfigFileError::Kind::Open, ec.message());
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return ConfigFileError(ConfigFileError::Kind::Open, errno_text(ELOOP));
}

std::string temporary_name(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return fmt::format(".{}.{:x}-{:x}-{}.tmp", target.filename().string(), seed,
                     static_cast<unsigned>(::getpid()), counter++);
}

// The process that wrote `file`, when it is the temporary file of a save of `target_name`
// as `temporary_name` makes them; nothing for any other name.
std::optional<unsigned> temporary_writer(std::string_view file, std::string_view target_name) {
  std::string prefix = fmt::format(".{}.", target_name);
  constexpr std::string_view kSuffix = ".tmp";
  if (file.size() <= prefix.size() + kSuffix.size() || !file.starts_with(prefix) ||
      !file.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view middle =
      file.substr(prefix.size(), file.size() - prefix.size() - kSuffix.size());
  // seed "-" pid "-" counter: two hexadecimal numbers and a decimal one.
  unsigned values[3] = {};
  const int bases[3] = {16, 16, 10};
  const char* at = middle.data();
  const char* end = middle.data() + middle.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '-') return std::nullopt;
      ++at;
    }
    if (at == end || *at == '+' || *at == '-') return std::nullopt;
    auto [next, ec] = std::from_chars(at, end, values[i], bases[i]);
    if (ec != std::errc() || next == at) return std::nullopt;
    // Only the lower-case digits that fmt writes.
    for (const char* c = at; c < next; ++c) {
      if (*c >= 'A' && *c <= 'F') return std::nullopt;
    }
    at = next;
  }
  if (at != end) return std::nullopt;
  return values[1];
}

// A new file beside `target` with the permissions a new file gets, named as
// `temporary_name` makes them.
base::Result<platform::StagedFile, ConfigFileError> create_temporary(const fs::path& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto staged = platform::StagedFile::create(target.parent_path() / temporary_name(target), 0666);
    if (staged) return std::move(*staged);
    if (staged.error().code() != std::errc::file_exists) {
      return ConfigFileError(ConfigFileError::Kind::Open, staged.error().display());
    }
  }
  return ConfigFileError(ConfigFileError::Kind::Open, errno_text(EEXIST));
}

ConfigFileError write_error(const base::IoError& e) {
  return ConfigFileError(ConfigFileError::Kind::Write, e.display());
}

}  // namespace

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

void remove_leftover_temporaries(std::string_view name, const Context& context) {
  auto path = config_file_path(name, context);
  if (!path || !path->has_parent_path()) return;
  auto target = final_target(*path);
  if (!target) return;
  const fs::path dir = target->parent_path();
  const std::string target_name = target->filename().string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto writer = temporary_writer(it->path().filename().native(), target_name);
    if (!writer) continue;
    bool gone = *writer == static_cast<unsigned>(::getpid()) ||
                (::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH);
    if (!gone) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      VORN_INFO(kAllConfigsLog, "Removed the temporary file of an unfinished {} config save {:?}",
                name, base::dbg(it->path().native()));
    } else {
      VORN_WARN(kAllConfigsLog, "Error removing the temporary file {:?} of a {} config save: {}",
                base::dbg(it->path().native()), name, errno_text(errno));
    }
  }
}

base::Result<void, ConfigFileError> replace_file(const fs::path& path, std::string_view text) {
  auto target = final_target(path);
  if (!target) return target.error();

  // The existing file must be writable for us, as when it was rewritten in place: a
  // file made read-only keeps the user's content.
  std::optional<struct stat> existing;
  int fd = ::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    struct stat st;
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc == 0) existing = st;
  } else if (errno != ENOENT) {
    return ConfigFileError(ConfigFileError::Kind::Open, errno_text(errno));
  }

  auto temporary = create_temporary(*target);
  if (!temporary) return temporary.error();
  if (auto written = temporary->write(text); !written) return write_error(written.error());
  if (existing) {
    if (auto moded = temporary->set_mode(existing->st_mode & 07777); !moded) {
      return write_error(moded.error());
    }
    // Keep the owner too where we may (the agent run by root on a user's file); a
    // refusal leaves the new file ours, as any new file would be.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(temporary->fd(), existing->st_uid, existing->st_gid);
    }
  }
  if (auto flushed = temporary->flush(); !flushed) return write_error(flushed.error());
  if (auto renamed = temporary->rename_to(*target); !renamed) return write_error(renamed.error());

  // The rename itself reaches the disk with the folder. A folder that cannot be flushed
  // fails the save although the file already holds the new text: the save is not known
  // to last, and the recorded time staying behind makes the next reload read the file.
  if (auto flushed = platform::flush_folder(target->parent_path()); !flushed) {
    return write_error(flushed.error());
  }
  return {};
}

}  // namespace config::all_configs
