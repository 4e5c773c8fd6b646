#include "rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/quoted.h"

namespace telemetry {
namespace {

using WallTime = std::chrono::system_clock::time_point;

WallTime next_hour(WallTime time) {
  return std::chrono::floor<std::chrono::hours>(time) + std::chrono::hours(1);
}

// Opens for appending, creating the file; other processes may read, rename or delete it
// meanwhile. A failed open makes the folders and tries once more.
base::Result<int, std::error_code> open_log(const std::filesystem::path& directory,
                                            const std::string& name) {
  auto path = directory / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  return std::error_code(errno, std::generic_category());
}

class RollingFile final : public Destination {
 public:
  RollingFile(std::filesystem::path directory, std::string prefix, base::Clock& clock, int fd,
              WallTime boundary)
      : directory_(std::move(directory)),
        prefix_(std::move(prefix)),
        clock_(clock),
        fd_(fd),
        boundary_(boundary) {}
  ~RollingFile() override { ::close(fd_); }

  void write(std::string_view line) override {
    WallTime now = clock_.wall_now();
    if (now >= boundary_) {
      boundary_ = next_hour(now);
      auto opened = open_log(directory_, hourly_file_name(prefix_, now));
      if (opened) {
        ::close(fd_);
        fd_ = *opened;
        cut_ = false;
      } else {
        auto text = fmt::format("Couldn't create writer for logs: {}\n", opened.error().message());
        std::fputs(text.c_str(), stderr);
      }
    }
    if (cut_) {
      // A line cut short earlier that could not be taken back is ended first, so that
      // this record starts a line of its own.
      if (!write_whole("\n")) return;
      cut_ = false;
    }
    write_whole(line);
  }
  void flush() override {}

 private:
  // Appends `bytes`, or nothing of them: a write that the full disk cut short is taken
  // back, so that the file holds whole lines, and the line is lost as a failed write
  // loses it. False when it was lost.
  bool write_whole(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (written == bytes.size()) return true;
    if (written > 0 && !take_back(written)) cut_ = true;
    return false;
  }

  // Cuts the file back by the `written` bytes just appended, unless something was
  // appended after them (another writer of the same file): a file is never cut short
  // beyond what this writer put there.
  bool take_back(std::size_t written) {
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st {};
    if (end < 0 || ::fstat(fd_, &st) != 0 || st.st_size != end) return false;
    return ::ftruncate(fd_, end - static_cast<off_t>(written)) == 0;
  }

  const std::filesystem::path directory_;
  const std::string prefix_;
  base::Clock& clock_;
  int fd_;
  WallTime boundary_;
  bool cut_ = false;  // the file ends inside a line
};

}  // namespace

std::string hourly_file_name(const std::string& prefix, WallTime time) {
  using namespace std::chrono;
  auto hour = floor<hours>(time);
  auto day = floor<days>(hour);
  year_month_day date{day};
  return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     (hour - day).count());
}

base::Result<std::unique_ptr<Destination>, TelemetryError> open_rolling_file(
    std::filesystem::path directory, std::string prefix, base::Clock& clock) {
  WallTime now = clock.wall_now();
  auto opened = open_log(directory, hourly_file_name(prefix, now));
  if (!opened) {
    return TelemetryError{
        "initializing rolling file appender failed",
        fmt::format("failed to create initial log file {}: {}",
                    base::quoted((directory / hourly_file_name(prefix, now)).string()),
                    opened.error().message())};
  }
  return std::unique_ptr<Destination>(std::make_unique<RollingFile>(
      std::move(directory), std::move(prefix), clock, *opened, next_hour(now)));
}

}  // namespace telemetry
