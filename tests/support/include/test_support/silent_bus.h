// A session bus that takes every connection and never says a word: a D-Bus client
// waits on it for the answer to its first line, as on a bus whose daemon hangs.
//
//   test_support::SilentBus bus(dir / "bus");
//   env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
//   ... bus.wait_for_connections(1, 30s) ...
//
// Thread-safety: it accepts on a thread of its own; every member may be called from any
// thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A session bus that takes every connection and never says a word.
class SilentBus {
 public:
  explicit SilentBus(std::filesystem::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_, 16) == 0;
    if (::pipe2(wake_, O_CLOEXEC) != 0) bound_ = false;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~SilentBus() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  bool ready() const { return bound_; }
  std::string address() const { return "unix:path=" + path_.string(); }
  // Connections taken so far.
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  // Waits until `n` connections have come, at most `limit`.
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return accepted_.size() >= n; });
  }

 private:
  void serve() {
    for (;;) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) continue;
      if (watched[1].revents != 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      accepted_.push_back(fd);
      changed_.notify_all();
    }
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> accepted_;
};

}  // namespace test_support
