#include "config/directories.h"

#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/blocking_job.h"
#include "base/utf8.h"
#include "platform/user_dirs.h"

namespace config::directories {
namespace {

constexpr const char* kProject = "Vorn Compute";
constexpr const char* kConfigInProject = "Vorn Compute/config";

}  // namespace

base::Result<std::filesystem::path, DirectoryError> config_dir() {
  // Asked for before every queue poll, and each path made splits its text into
  // components, which costs more than the look at the files: the last folder is kept with
  // the variables it came from, and given again while they read the same. An unset
  // variable reads as an empty one, which the folders' rules treat alike.
  struct Found {
    std::string home, config_home, data_home;
    std::optional<std::filesystem::path> dir;
  };
  static std::mutex mutex;
  static std::optional<Found> last;
  auto read = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string_view(value != nullptr ? value : "");
  };
  const std::string_view home = read("HOME");
  const std::string_view config_home = read("XDG_CONFIG_HOME");
  const std::string_view data_home = read("XDG_DATA_HOME");
  std::lock_guard lock(mutex);
  if (!last || last->home != home || last->config_home != config_home ||
      last->data_home != data_home) {
    last.emplace(
        Found{std::string(home), std::string(config_home), std::string(data_home), std::nullopt});
    if (auto dirs = platform::user_dirs()) {
      // Joined as text, as a path joins a relative one, and made a path once.
      std::string joined = dirs->config_home.native();
      if (joined.back() != '/') joined += '/';
      joined += kConfigInProject;
      last->dir.emplace(std::move(joined));
    }
  }
  if (!last->dir) return DirectoryError::project_dir_error();
  return *last->dir;
}

base::Result<std::filesystem::path, DirectoryError> logs_dir() {
  auto dirs = platform::user_dirs();
  if (!dirs) return DirectoryError::project_dir_error();
  return dirs->data_home / kProject / "data" / "logs";
}

base::Result<std::filesystem::path, DirectoryError> resolve_log_dir(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value != nullptr && base::is_valid_utf8(value)) return std::filesystem::path(value);
  return logs_dir();
}

boost::asio::awaitable<base::Result<void, DirectoryError>> ensure_dir_exists(
    std::filesystem::path path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) co_return base::Result<void, DirectoryError>();
  std::error_code error;
  try {
    // The job owns its copy of the path: the waiter's run time may end before the job.
    auto create = base::run_on_pool(base::blocking_pool(), [path] {
      std::error_code made;
      std::filesystem::create_directories(path, made);
      return made;
    });
    error = co_await std::move(create);
  } catch (...) {
    co_return DirectoryError(base::IoError::other("background task failed"));
  }
  if (error) co_return DirectoryError(base::IoError(error, path.string()));
  co_return base::Result<void, DirectoryError>();
}

}  // namespace config::directories
