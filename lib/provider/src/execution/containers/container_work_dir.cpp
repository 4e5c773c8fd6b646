/*
 * Manages the host working directories of containers under a per-user private folder in the
 * temporary directory. private_work_root resolves the temporary directory (settings first, then
 * the system's) and makes or checks the private folder. create_container_work_dir validates the
 * reference, resolves that root, registers a WorkDirHold, then removes any old directory and makes
 * a new one, with each filesystem step run through run_blocking. Holds are counted in one
 * process-wide map keyed by path, and the last release of a path tries to remove its directory.
 * remove_container_work_dirs deletes the directories for a removed container's references and logs
 * failures instead of returning them.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/quoted.h"
#include "execution/blocking.h"
#include "execution/containers/container_reference.h"
#include "execution/containers/container_work_dir.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkDirPrefix = "_vorn_compute_";

// A configured temp_dir is used as given, without the system lookup, so only the lookup can fail
// here.
base::Result<fs::path, base::IoError> temp_root(const ExecutionSettings& settings) {
  if (settings.temp_dir) return *settings.temp_dir;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return base::IoError(ec, "the temporary directory");
  return temp;
}

// Makes the private folder or checks the one that is there. lstat, so that a symbolic
// link planted under the name is refused rather than followed.
base::Result<fs::path, base::IoError> make_private_root(const fs::path& temp) {
  // The effective uid in the name gives each user a folder of its own; for example, euid 1000
  // gives a folder name ending in "-1000".
  fs::path root = temp / fmt::format("vorn-compute-{}", ::geteuid());
  // EEXIST is accepted here, and the existing entry is then judged by the lstat checks below.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::IoError::from_errno(errno, root.string());
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::IoError::from_errno(errno, root.string());
  if (!S_ISDIR(st.st_mode)) {
    return base::IoError::other(fmt::format("{} is not a directory", root.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return base::IoError::other(
        fmt::format("{} belongs to another user ({})", root.string(), st.st_uid));
  }
  // Any group or other permission bit fails the check. For example, mode 0750 gives 0750 & 077 =
  // 050 and is refused, while 0700 passes.
  if ((st.st_mode & 077) != 0) {
    return base::IoError::other(
        fmt::format("{} is open to other users (mode {:o})", root.string(), st.st_mode & 07777));
  }
  return root;
}

// How many commands hold each working directory. A release removes an empty directory
// under the lock, so a command claiming it at the same time either keeps it or makes it
// again after the removal, never sees it vanish after it was made.
std::mutex holds_mutex;
// This is a function-local static, so the map is built on first use; every access goes through
// holds_mutex.
std::map<fs::path, int>& holds() {
  static std::map<fs::path, int> counts;
  return counts;
}

}  // namespace

// Only one leading slash is dropped, matching is_valid_container_reference. So "/web" and "web"
// map to the same name and share one directory.
std::string work_dir_name(std::string_view container) {
  if (!container.empty() && container.front() == '/') container.remove_prefix(1);
  return std::string(kWorkDirPrefix) + std::string(container);
}

WorkDirHold::WorkDirHold(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(holds_mutex);
  // Counts are kept per path, so two holds on one path need two releases before removal.
  // operator[] starts a new path at 0.
  ++holds()[path_];
}

WorkDirHold& WorkDirHold::operator=(WorkDirHold&& other) noexcept {
  if (this != &other) {
    release();
    // The moved-from hold is left with an empty path, which release treats as nothing held, so its
    // destructor does not decrement the count.
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void WorkDirHold::release() {
  if (path_.empty()) return;
  std::lock_guard lock(holds_mutex);
  auto it = holds().find(path_);
  // A path missing from the map is ignored, and a failing rmdir (directory not empty or already
  // gone) is not reported.
  if (it != holds().end() && --it->second == 0) {
    holds().erase(it);
    // One system call that only an empty directory survives: nothing in it is lost.
    ::rmdir(path_.c_str());
  }
  path_.clear();
}

asio::awaitable<base::Result<fs::path, base::IoError>> private_work_root(
    const ExecutionSettings& settings) {
  auto temp = temp_root(settings);
  if (!temp) co_return temp.error();
  // Named rather than a temporary in the co_await (CONTRIBUTING.md, "co_await and temporaries").
  auto job = [temp = *temp] { return make_private_root(temp); };
  co_return co_await run_blocking<fs::path>(std::move(job));
}

asio::awaitable<base::Result<fs::path, base::IoError>> create_container_work_dir(
    std::string_view container, const ExecutionSettings& settings, WorkDirHold* hold) {
  if (!is_valid_container_reference(container)) {
    co_return base::IoError(std::make_error_code(std::errc::invalid_argument),
                            fmt::format("container reference {}", base::quoted(container)));
  }
  auto root = co_await private_work_root(settings);
  if (!root) co_return root.error();
  fs::path path = *root / work_dir_name(container);
  VORN_INFO(kContainerLog, "Creating temporary working directory '{}'", path.string());
  // The hold is taken before the directory is made, so a release by another holder cannot remove
  // it in between. Any hold already in *hold is released by the move assignment.
  if (hold != nullptr) *hold = WorkDirHold(path);

  auto test_job = [path]() -> base::Result<bool, base::IoError> {
    struct stat st {};
    // lstat, so a symbolic link at the path counts as existing; remove_all then removes the link
    // itself rather than following it.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return base::IoError::from_errno(errno, path.string());
  };
  auto exists = co_await run_blocking<bool>(std::move(test_job));
  if (!exists) co_return exists.error();
  if (*exists) {
    auto remove_job = [path]() -> base::Result<bool, base::IoError> {
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) return base::IoError(ec, path.string());
      return true;
    };
    auto removed = co_await run_blocking<bool>(std::move(remove_job));
    if (!removed) co_return removed.error();
  }
  auto make_job = [path]() -> base::Result<bool, base::IoError> {
    // This is a plain mkdir of a single component under the checked root. An entry that reappeared
    // at the path since the removal makes this fail with EEXIST instead of being reused.
    if (::mkdir(path.c_str(), 0700) != 0) return base::IoError::from_errno(errno, path.string());
    return true;
  };
  auto made = co_await run_blocking<bool>(std::move(make_job));
  if (!made) co_return made.error();
  co_return path;
}

asio::awaitable<void> remove_container_work_dirs(std::vector<std::string> references,
                                                 const ExecutionSettings& settings) {
  std::vector<std::string> names;
  for (const std::string& reference : references) {
    // Invalid references are skipped silently, and duplicates are dropped after mapping; for
    // example, "/db" and "db" give one name and one removal.
    if (!is_valid_container_reference(reference)) continue;
    std::string name = work_dir_name(reference);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // With no valid name, the private root is not resolved or made at all.
  if (names.empty()) co_return;
  auto root = co_await private_work_root(settings);
  if (!root) {
    VORN_WARN(kContainerLog, "Failed to remove temporary working directories: {}",
              root.error().display());
    co_return;
  }
  for (const std::string& name : names) {
    fs::path path = *root / name;
    auto remove_job = [path]() -> base::Result<bool, base::IoError> {
      std::error_code ec;
      auto removed = fs::remove_all(path, ec);
      if (ec) return base::IoError(ec, path.string());
      // remove_all returns the number of entries removed; 0 means nothing was there, which is
      // neither logged nor treated as an error.
      return removed > 0;
    };
    auto removed = co_await run_blocking<bool>(std::move(remove_job));
    if (!removed) {
      VORN_WARN(kContainerLog, "Failed to remove temporary working directory '{}': {}",
                path.string(), removed.error().display());
    } else if (*removed) {
      VORN_DEBUG(kContainerLog, "Removed temporary working directory '{}'", path.string());
    }
  }
}

}  // namespace provider::execution
