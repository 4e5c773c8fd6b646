// A configuration file replaced whole: a new file is written beside it, flushed and
// renamed over it, so that a save cut short leaves the old file as it was; and the
// temporary files of such saves, which a later start removes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/all_configs.h"

namespace config::all_configs {

// The operating system's text of an errno value.
std::string errno_text(int error);

// Replaces the file at `path` with `text` (over a symbolic link's target), with the old
// file's mode: the old file stays whole until the new one is on disk. A file that cannot
// be opened for writing is not replaced.
base::Result<void, ConfigFileError> replace_file(const std::filesystem::path& path,
                                                 std::string_view text);

// A save that was cut short (the agent killed or the machine stopped between creating the
// temporary file and renaming it) leaves its temporary file. Those of a process that no
// longer runs are removed; one of a running process may be a save in progress in another
// instance, and stays. This process has not saved yet, so its own pid counts as gone.
void remove_leftover_temporaries(std::string_view name, const Context& context);

}  // namespace config::all_configs
