// The steps of replacing a file whole, so that a crash or a full disk at any point
// leaves the old file or the new one, never a mix: stage the new content in a file of
// its own beside the target, flush it, rename it over the target, flush the folder.
// Each caller runs the steps in its own order and logs them in its own words; every
// failure is the errno of the call turned into an IoError whose context is the path.
//
//   auto staged = platform::StagedFile::create(folder / ".name.tmp", 0666);
//   if (!staged) ...
//   staged->write(text); staged->flush(); staged->rename_to(folder / "name");
//   platform::flush_folder(folder);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace platform {

// A new file that is removed again (closed first) unless it was renamed over its
// target. Not thread-safe: one owner runs its steps.
class StagedFile {
 public:
  // Creates `path` for writing; fails (EEXIST) where anything lies there already, a
  // link included, so nothing lying there is ever taken over. `mode` is filtered by the
  // umask as for any new file.
  static base::Result<StagedFile, base::IoError> create(std::filesystem::path path, mode_t mode);
  // Creates a file with a name of its own made from `pattern`, whose last six characters
  // must be "XXXXXX" (mkostemp): permissions 0600.
  static base::Result<StagedFile, base::IoError> create_unique(
      const std::filesystem::path& pattern);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor, for steps of the caller's own (fchown, say); -1 once closed.
  int fd() const { return fd_; }

  // Writes all of `bytes`, going on after interrupted and partial writes.
  base::Result<void, base::IoError> write(std::string_view bytes);
  base::Result<void, base::IoError> set_mode(mode_t mode);
  // fsync: the content is on the disk.
  base::Result<void, base::IoError> flush();
  // Closes the descriptor; the file stays until renamed or destroyed.
  base::Result<void, base::IoError> close();
  // Leaves the file where it lies, under its own name (a copy that is to stay): closes
  // it, a failing close unreported, and no longer removes it.
  void keep();
  // Closes the file when still open, then renames it to `target` (in the same folder,
  // so on one file system); from then on it is no longer removed. The failure's context
  // is `target`.
  base::Result<void, base::IoError> rename_to(const std::filesystem::path& target);

 private:
  StagedFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;  // empty once renamed (or moved from)
  int fd_ = -1;
};

// Writes all of `bytes` to the open descriptor `fd`; `path` names it in the error.
base::Result<void, base::IoError> write_all(int fd, std::string_view bytes,
                                            const std::filesystem::path& path);

// Flushes a folder's entries (the renames in it) to the disk: fsync of the opened
// folder.
base::Result<void, base::IoError> flush_folder(const std::filesystem::path& folder);

}  // namespace platform
