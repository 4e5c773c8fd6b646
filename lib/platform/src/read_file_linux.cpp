/*
 * Reads at most `limit` bytes from a file's start with POSIX open and read, retrying reads cut
 * short by a signal.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::optional<std::string> read_file_start(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string content(limit, '\0');
  std::size_t done = 0;
  bool failed = false;
  while (done < limit) {
    const ssize_t n = ::read(fd, content.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A read error discards everything read; end of file keeps it, trimmed to the bytes read.
  if (failed) return std::nullopt;
  content.resize(done);
  return content;
}

}  // namespace platform
