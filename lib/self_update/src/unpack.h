// Unpacking a package archive held in memory into a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "self_update/error.h"

namespace self_update::package {

// Both write at most `max_bytes` of file content: an archive whose entries say they hold
// more is refused before anything is written, and one that turns out to hold more stops
// there, the file being written removed. When libarchive (loaded on first use) cannot
// be loaded, both fail with a StdIoError that says why.

// A gzip-compressed tar archive, each entry under `dir` with its path in the archive and
// its modification time. Failure: StdIoError.
base::Result<void, UpdateError> unpack_tar_gz(std::string_view bytes,
                                              const std::filesystem::path& dir,
                                              std::uint64_t max_bytes);

// A ZIP archive under `dir`, its single top folder stripped when every entry (two at
// least) lies under the first entry's first component. Entries stored or compressed with
// deflate, bzip2 or zstd are read; any other method refuses the archive. Failure:
// ZipExtractError.
base::Result<void, UpdateError> unpack_zip(std::string_view bytes, const std::filesystem::path& dir,
                                           std::uint64_t max_bytes);

}  // namespace self_update::package
