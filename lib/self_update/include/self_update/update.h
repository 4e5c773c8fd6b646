// Self-update: fetching an update package, checking it against its record, unpacking it,
// and replacing the running executable with the one it holds.
//
// Everything here blocks its caller's thread and takes no lock; one update at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "self_update/error.h"
#include "vornlib/messages/package.h"

namespace self_update {

// Settings of the package download. The defaults are the production values; tests
// shorten the times and give the CA of their own HTTPS server.
struct DownloadSettings {
  // From the start of the request to the final response head (connection, TLS and
  // redirects included).
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // The body fails when no byte of it has arrived for this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // The whole request, however steadily the body arrives.
  std::chrono::milliseconds total_timeout{std::chrono::minutes(10)};
  long max_redirects = 10;
  // The most bytes one unpacking writes, all entries together; an archive that would
  // write more is refused.
  std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
  // PEM text of the CAs to trust instead of the system's.
  std::optional<std::string> ca_pem;
};

namespace package {

// Fetches the archive `package.url` names (http, https, or a local file URL), checks its
// length and SHA-256 digest against the record, and unpacks it into `dir` (created with
// its parents when missing). Returns the folder the build lies in: `dir` for a ".zip"
// archive (its single top folder stripped), `dir` joined with the archive name less its
// ".tar.gz" endings for a ".tar.gz" one. An archive holding anything but files and
// folders, an absolute name or a ".." component, or a ZIP entry compressed otherwise than
// stored, deflate, bzip2 or zstd, is refused whole, before anything of it is written; so
// is one whose entries say they hold more than `max_unpacked_bytes`, and one found to
// hold more while it is written stops there, the file being written removed. A size or
// digest mismatch is a ManifestError and writes nothing.
base::Result<std::filesystem::path, UpdateError> download_package(
    const vornlib::messages::Package& package, const std::filesystem::path& dir,
    const DownloadSettings& settings = {});

}  // namespace package

// The running executable's path, read from `link` (the process's /proc/self/exe). A path
// that the kernel marks as deleted (" (deleted)" at its end) is refused: there is nothing
// left to replace.
base::Result<std::filesystem::path, UpdateError> current_executable(
    const std::filesystem::path& link = "/proc/self/exe");

// Installs the file named like `executable` from the unpacked build in `dir` over
// `executable`, keeping the previous one beside it with ".old" appended. The new file
// must be a regular file in `dir` (not a link); it gets the old executable's mode. The
// replacement is atomic: at every moment `executable` names either the old or the new
// build, and on any failure the old one stays.
base::Result<void, UpdateError> apply_update(const std::filesystem::path& dir,
                                             const std::filesystem::path& executable);

// Unpacks the package into a private folder (mode 0700) made for this update in the
// system temporary folder, installs it over `executable` with apply_update, and removes
// the folder again, on success and on failure.
base::Result<void, UpdateError> run_self_update(const vornlib::messages::Package& package,
                                                const std::filesystem::path& executable,
                                                const DownloadSettings& settings = {});

}  // namespace self_update
