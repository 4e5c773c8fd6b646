// The executable replacement with the flush of the executable's folder given by the
// caller, so that tests can make it fail.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"
#include "self_update/error.h"

namespace self_update {

// Flushes a folder's entries (its renames) to the disk.
using FolderFlush = std::function<base::Result<void, UpdateError>(const std::filesystem::path&)>;

// The folder flush that apply_update uses: fsync of the opened folder.
base::Result<void, UpdateError> flush_folder(const std::filesystem::path& folder);

// apply_update, flushing the executable's folder with `flush` once the new executable is
// in place. A failed flush is no failed update then: the new build is installed either
// way, so it is logged (WARN) and the update succeeds.
base::Result<void, UpdateError> apply_update(const std::filesystem::path& dir,
                                             const std::filesystem::path& executable,
                                             const FolderFlush& flush);

}  // namespace self_update
