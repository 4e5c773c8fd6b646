// The agent's per-user folders: the configuration directory
// ($XDG_CONFIG_HOME/Vorn Compute/config) and the logs directory
// ($XDG_DATA_HOME/Vorn Compute/data/logs). Nothing here creates a folder except
// ensure_dir_exists.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "config/directory_error.h"

namespace config::directories {

// The folder of the configuration files. ProjectDirError when either per-user base
// folder cannot be resolved (both must, even though this one uses only one of them).
// Follows the environment on every call (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME).
base::Result<std::filesystem::path, DirectoryError> config_dir();

// The logs folder, with the same failure rule as config_dir.
base::Result<std::filesystem::path, DirectoryError> logs_dir();

// The folder the logging set-up writes to: the value of the environment variable
// `variable` when it is set and valid UTF-8 (used unchanged, even when empty or
// relative), else logs_dir().
base::Result<std::filesystem::path, DirectoryError> resolve_log_dir(std::string_view variable);

// When nothing exists at `path` (not even a plain file), creates it as a folder with
// all missing parents on a blocking worker thread and waits for that without blocking
// the caller's thread. Failure: StdIoError with the creation's error, or with the text
// "background task failed" when the worker is lost before it reports.
boost::asio::awaitable<base::Result<void, DirectoryError>> ensure_dir_exists(
    std::filesystem::path path);

}  // namespace config::directories
