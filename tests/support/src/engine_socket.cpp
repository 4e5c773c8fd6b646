/*
 * Creates a private temporary folder with a listening Unix socket in it, and serves each accepted
 * connection on its own thread. Finished threads are reaped on later accepts. `stop` tears
 * everything down in a fixed order.
 */
#include "engine_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace test_support::detail {

PrivateListener::PrivateListener(const std::string& prefix, std::function<void(int fd)> serve)
    : serve_(std::move(serve)) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp fills in the XXXXXX suffix of the pattern in place.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  path_ = dir_ + "/docker.sock";
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
  // Started only once the socket is listening, so a connect to `path_` cannot be refused.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void PrivateListener::accept_loop() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR ends the loop, including the one caused by the shutdown in
      // `stop`.
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked under the lock, so no thread is added after `stop` has taken the list.
    if (stopping_) {
      ::close(fd);
      return;
    }
    std::erase_if(connections_, [](Connection& c) {
      if (!c.ended->load()) return false;
      c.thread.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // `ended` is shared with the thread, so the flag stays valid while the thread sets it after
    // closing `fd`.
    connections_.push_back(Connection{std::thread([this, fd, ended] {
                                        serve_(fd);
                                        ::close(fd);
                                        ended->store(true);
                                      }),
                                      ended});
  }
}

void PrivateListener::stop(const std::function<void()>& wake) {
  {
    std::lock_guard lock(mutex_);
    // A second call, including the one from the destructor, does nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes the blocked accept.
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  if (wake) wake();
  std::vector<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.thread.join();
  ::close(listener_);
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

}  // namespace test_support::detail
