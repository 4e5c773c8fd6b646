// The user's base folders for configuration and data, as the XDG base directory rules
// give them.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The two per-user base folders. Both are absolute paths.
struct UserDirs {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
};

// The user's home folder: $HOME when it is set and not empty, else the password
// database's entry of the effective user. Absent when that is not an absolute path (a
// relative HOME is never taken relative to the current folder) or there is no entry.
std::optional<std::filesystem::path> home_dir();

// Both base folders, or nothing when either cannot be resolved. An XDG variable that is
// empty or relative is ignored, as the XDG rules require; HOME is consulted only for a
// folder whose variable does not give it. Reads the environment on every call.
std::optional<UserDirs> user_dirs();

// The user's runtime folder of this session ($XDG_RUNTIME_DIR: owner-only, on a memory
// file system, emptied at logout), when the variable holds an absolute path. It has no
// fallback. Reads the environment on every call.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace platform
