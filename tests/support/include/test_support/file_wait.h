// Files that another thread or process writes, as events: a test waits until what it looks
// for is in a folder, woken by inotify each time something in it changes, instead of
// looking again on a timer. Header-only.
//
//   ASSERT_TRUE(test_support::wait_for_change_in(dir, [&] { return fs::exists(dir / "port"); }));
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

namespace test_support {

// Waits until `done()` holds, looking again each time a file in `dir` (not below it) is
// made, written, closed, moved in or out, or removed. `limit` only bounds a broken test.
inline bool wait_for_change_in(const std::filesystem::path& dir, const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::runtime_error("inotify_init1 failed");
  // Watched before the first look, so that no change between the two goes unseen.
  if (::inotify_add_watch(fd, dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_DELETE | IN_ATTRIB) < 0) {
    ::close(fd);
    throw std::runtime_error("cannot watch " + dir.string());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool met = false;
  for (;;) {
    if (done()) {
      met = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd changed{fd, POLLIN, 0};
    if (::poll(&changed, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(fd, events, sizeof events) > 0) {
      }
    }
  }
  ::close(fd);
  return met;
}

// Waits until the file at `path` exists and `done` holds for its content.
inline bool wait_for_file(const std::filesystem::path& path,
                          const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return wait_for_change_in(
      path.parent_path(),
      [&] {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return false;
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return done(content);
      },
      limit);
}

}  // namespace test_support
