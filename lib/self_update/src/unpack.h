// Unpacking a package archive held in memory into a folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "self_update/error.h"

namespace self_update::package {

// A gzip-compressed tar archive, each entry under `dir` with its path in the archive and
// its modification time. Failure: StdIoError.
base::Result<void, UpdateError> unpack_tar_gz(std::string_view bytes,
                                              const std::filesystem::path& dir);

// A ZIP archive under `dir`, its single top folder stripped when every entry (two at
// least) lies under the first entry's first component. Failure: ZipExtractError.
base::Result<void, UpdateError> unpack_zip(std::string_view bytes,
                                           const std::filesystem::path& dir);

}  // namespace self_update::package
