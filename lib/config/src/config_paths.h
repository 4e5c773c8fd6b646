// Where the store's files are, and their times.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/all_configs.h"

namespace config::all_configs {

// The folder as the context gave it, refused when it could not be determined or is no
// valid text.
base::Result<const std::filesystem::path*, ConfigFileError> usable_dir(
    const base::Result<std::filesystem::path, DirectoryError>& dir);

// `name` + ".yml" in a folder usable_dir has let through, as text, joined as a path joins
// a relative name. The look before every queue poll needs only the text: building a path
// splits it into its components anew each time, which cost more than the look at the
// three files itself.
base::Result<std::string, ConfigFileError> file_text_in(
    const base::Result<const std::filesystem::path*, ConfigFileError>& usable,
    std::string_view name);

base::Result<FileTime, ConfigFileError> modified_time_at(
    const base::Result<std::filesystem::path, ConfigFileError>& path);

// The same time, read with stat(2) from the file at `path` as text: to the nanosecond
// what std::filesystem::last_write_time gives, and the same error.
base::Result<FileTime, ConfigFileError> modified_time_at(
    const base::Result<std::string, ConfigFileError>& path);

// The file's time, or none when it cannot be read.
std::optional<FileTime> modified_or_none(std::string_view name, const Context& context);

// The time of the file open at `fd` (fstat), or none when it cannot be read.
std::optional<FileTime> modified_time_of(int fd);

}  // namespace config::all_configs
