/*
 * Stages new content in a separate file that its destructor removes unless it is kept or renamed
 * into place, with helpers that write a whole buffer and fsync a folder.
 */
#include "platform/file_replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The one place where a failed call's errno becomes an error.
base::IoError os_error(const fs::path& path, int error = errno) {
  return base::IoError::from_errno(error, path.string());
}

}  // namespace

base::Result<StagedFile, base::IoError> StagedFile::create(fs::path path, mode_t mode) {
  // O_EXCL fails when the path already exists and O_NOFOLLOW refuses a symbolic link there, so no
  // existing file is written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return os_error(path);
  return StagedFile(std::move(path), fd);
}

base::Result<StagedFile, base::IoError> StagedFile::create_unique(const fs::path& pattern) {
  std::string name = pattern.string();
  // mkostemp replaces the pattern's trailing XXXXXX inside `name`, so `name` then holds the path
  // actually made.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return os_error(name);
  return StagedFile(std::move(name), fd);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

// A staged file that still holds its path is unlinked; keep, rename_to and a move clear the path
// first.
StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Result<void, base::IoError> StagedFile::write(std::string_view bytes) {
  return write_all(fd_, bytes, path_);
}

base::Result<void, base::IoError> StagedFile::set_mode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return os_error(path_);
  return {};
}

base::Result<void, base::IoError> StagedFile::flush() {
  if (::fsync(fd_) != 0) return os_error(path_);
  return {};
}

base::Result<void, base::IoError> StagedFile::close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 before close reports, so a failed close is never retried on the same
  // descriptor.
  if (::close(std::exchange(fd_, -1)) != 0) return os_error(path_);
  return {};
}

void StagedFile::keep() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  path_.clear();
}

base::Result<void, base::IoError> StagedFile::rename_to(const fs::path& target) {
  if (auto closed = close(); !closed) return closed;
  // On failure path_ stays set, so the destructor still removes the staged file.
  if (::rename(path_.c_str(), target.c_str()) != 0) return os_error(target);
  path_.clear();
  return {};
}

base::Result<void, base::IoError> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void, base::IoError> flush_folder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error(folder);
  const int synced = ::fsync(dir);
  // errno is saved before close can overwrite it.
  const int error = errno;
  ::close(dir);
  if (synced != 0) return os_error(folder, error);
  return {};
}

}  // namespace platform
