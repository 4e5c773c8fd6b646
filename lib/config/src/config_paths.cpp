/*
 * Finds the store's YAML files in the folder the context gives, refusing the folder first, and
 * reads their last-write times. Each step takes the previous step's result and passes an error
 * straight through, so callers chain them without checks in between. Times come either from
 * std::filesystem on a path or from stat(2) on plain text, both giving a file_clock time and an Io
 * error on failure; modified_or_none and modified_time_of drop the error.
 */
#include "config_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/quoted.h"
#include "base/utf8.h"

namespace config::all_configs {
namespace {

namespace fs = std::filesystem;

// `name` + ".yml" in `dir`.
base::Result<fs::path, ConfigFileError> file_path_in(
    const base::Result<fs::path, DirectoryError>& dir, std::string_view name) {
  auto usable = usable_dir(dir);
  if (!usable) return usable.error();
  return **usable / (std::string(name) + ".yml");
}

// The last-write time of a stat, to the nanosecond what std::filesystem gives.
FileTime modified_time_in(const struct stat& st) {
  using namespace std::chrono;
  // Seconds and nanoseconds are summed, then truncated to system_clock's resolution: 10 s and 500
  // ns make 10000000500 ns where that clock counts nanoseconds.
  const auto since_epoch = duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                 nanoseconds(st.st_mtim.tv_nsec));
  return file_clock::from_sys(system_clock::time_point(since_epoch));
}

}  // namespace

base::Result<const fs::path*, ConfigFileError> usable_dir(
    const base::Result<fs::path, DirectoryError>& dir) {
  // Whatever the DirectoryError holds, the message is the same.
  if (!dir) {
    return ConfigFileError(ConfigFileError::Kind::BadConfigDirectory,
                           "could not determine home directory path");
  }
  if (!base::is_valid_utf8(dir->native())) {
    return ConfigFileError(ConfigFileError::Kind::BadConfigDirectory,
                           base::quoted(dir->native()) + " is not valid Unicode");
  }
  // Points into `dir`, which must outlive the result.
  return &*dir;
}

base::Result<std::string, ConfigFileError> file_text_in(
    const base::Result<const fs::path*, ConfigFileError>& usable, std::string_view name) {
  if (!usable) return usable.error();
  std::string text = (*usable)->native();
  // A '/' is added only where missing: folder "/c" and name "a" give "/c/a.yml"; an empty folder
  // gives "a.yml".
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  text += ".yml";
  return text;
}

base::Result<FileTime, ConfigFileError> modified_time_at(
    const base::Result<fs::path, ConfigFileError>& path) {
  if (!path) return path.error();
  std::error_code ec;
  FileTime time = fs::last_write_time(*path, ec);
  if (ec) return ConfigFileError(base::IoError(ec, path->string()));
  return time;
}

base::Result<FileTime, ConfigFileError> modified_time_at(
    const base::Result<std::string, ConfigFileError>& path) {
  if (!path) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // errno is taken straight after the failed call, before anything can change it.
    return ConfigFileError(base::IoError(std::error_code(errno, std::generic_category()), *path));
  }
  return modified_time_in(st);
}

std::optional<FileTime> modified_time_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return modified_time_in(st);
}

std::optional<FileTime> modified_or_none(std::string_view name, const Context& context) {
  auto time = config_modified_time(name, context);
  if (!time) return std::nullopt;
  return *time;
}

base::Result<fs::path, ConfigFileError> config_file_path(std::string_view name,
                                                         const Context& context) {
  return file_path_in(context.config_dir(), name);
}

base::Result<FileTime, ConfigFileError> config_modified_time(std::string_view name,
                                                             const Context& context) {
  return modified_time_at(config_file_path(name, context));
}

}  // namespace config::all_configs
