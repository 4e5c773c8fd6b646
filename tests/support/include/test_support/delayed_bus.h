// A session bus that answers late: a proxy before a real bus (the keyring's, under
// with-keyring.sh) that holds what its clients send until an instant of the test's
// choosing and passes everything on from then on, as a bus whose keyring waits for its
// unlock prompt, or a busy session, would. It can also refuse connections until an
// instant (a session whose bus is not up yet), and drop a connection as soon as its
// client sends a given text (a bus that goes away in the middle of a call).
//
//   test_support::DelayedBus bus(dir / "bus", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
//   bus.hold_until(std::chrono::steady_clock::now() + 3s);
//   env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
//
// Thread-safety: it forwards on a thread of its own; every member may be called from any
// thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class DelayedBus {
 public:
  using Clock = std::chrono::steady_clock;

  // `upstream` is a D-Bus address of a Unix socket ("unix:path=…" or "unix:abstract=…",
  // further keys and addresses after it ignored). Nothing is held until hold_until. Until
  // `listen_at` the socket is there but takes no connection: a client's connect is refused.
  DelayedBus(std::filesystem::path path, const std::string& upstream,
             Clock::time_point listen_at = {})
      : path_(std::move(path)), listen_at_(listen_at) {
    parse(upstream);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bound_ = upstream_.sun_family == AF_UNIX &&
             ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    listening_ = bound_ && Clock::now() >= listen_at_ && ::listen(listener_, 16) == 0;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) bound_ = false;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~DelayedBus() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        ending_ = true;
      }
      poke();
      thread_.join();
    }
    for (auto& link : links_) {
      ::close(link.client);
      ::close(link.bus);
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  DelayedBus(const DelayedBus&) = delete;
  DelayedBus& operator=(const DelayedBus&) = delete;

  bool ready() const { return bound_; }
  std::string address() const { return "unix:path=" + path_.string(); }

  // What clients send waits here until `instant`, then goes on with all that came after.
  void hold_until(Clock::time_point instant) {
    {
      std::lock_guard lock(mutex_);
      open_at_ = instant;
    }
    poke();
  }
  // The socket takes connections from `instant` on (before it, a connect is refused).
  void listen_from(Clock::time_point instant) {
    {
      std::lock_guard lock(mutex_);
      listen_at_ = instant;
    }
    poke();
  }
  // Waits until the socket takes connections, at most `limit`.
  bool wait_until_listening(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return listening_; });
  }

  // From now on a connection whose client sends `text` is closed at once, both ways, with
  // what it sent from the text on not passed on.
  void drop_on(std::string text) {
    {
      std::lock_guard lock(mutex_);
      drop_on_ = std::move(text);
    }
    poke();
  }
  // Connections taken so far, and those dropped.
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
  }

 private:
  struct Link {
    int client = -1;
    int bus = -1;
    std::string to_bus;     // from the client, held or not yet written
    std::string to_client;  // from the bus, not yet written
    std::string tail;       // the end of what the client sent before to_bus, for drop_on
    bool closed = false;
  };

  // Whether what the client sends now completes the text that drops its connection.
  static bool sends(Link& link, const std::string& text) {
    if (text.empty()) return false;
    const std::string seen = link.tail + link.to_bus;
    if (seen.find(text) != std::string::npos) return true;
    link.tail = seen.substr(seen.size() - std::min(seen.size(), text.size() - 1));
    return false;
  }

  // Sets the upstream address from the bus address's first Unix socket.
  void parse(const std::string& address) {
    sockaddr_un& out = upstream_;
    std::string first = address.substr(0, address.find(';'));
    if (first.rfind("unix:", 0) != 0) return;
    std::string keys = first.substr(5);
    for (std::size_t at = 0; at <= keys.size();) {
      std::size_t end = std::min(keys.find(',', at), keys.size());
      std::string pair = keys.substr(at, end - at);
      at = end + 1;
      for (const std::string key : {"path=", "abstract="}) {
        if (pair.rfind(key, 0) != 0) continue;
        std::string value = pair.substr(key.size());
        if (value.size() + 2 > sizeof out.sun_path) return;
        const std::size_t skip = key == "abstract=" ? 1 : 0;
        out.sun_family = AF_UNIX;
        std::memcpy(out.sun_path + skip, value.data(), value.size());
        // An abstract name is its bytes after a leading NUL, with no end mark.
        upstream_size_ = static_cast<socklen_t>(
            skip == 1 ? offsetof(sockaddr_un, sun_path) + 1 + value.size() : sizeof out);
        return;
      }
    }
  }

  void poke() { (void)!::write(wake_[1], "x", 1); }

  int connect_upstream() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&upstream_), upstream_size_) != 0) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  }

  // Reads what `from` has into `into`; false once it has ended.
  static bool pull(int from, std::string& into) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
  }
  // Writes what it can of `bytes` to `to`; false when the peer has gone.
  static bool push(int to, std::string& bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(to, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
    return true;
  }

  void serve() {
    for (;;) {
      Clock::time_point open_at;
      Clock::time_point listen_at;
      std::string drop_on;
      bool listening = false;
      {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        open_at = open_at_;
        listen_at = listen_at_;
        drop_on = drop_on_;
        if (!listening_ && Clock::now() >= listen_at_) {
          listening_ = ::listen(listener_, 16) == 0;
          changed_.notify_all();
        }
        listening = listening_;
      }
      const bool open = Clock::now() >= open_at;
      // A socket that does not listen yet is not watched: it has nothing to take.
      std::vector<pollfd> watched = {{listening ? listener_ : -1, POLLIN, 0},
                                     {wake_[0], POLLIN, 0}};
      for (const auto& link : links_) {
        short client_events = POLLIN | (link.to_client.empty() ? 0 : POLLOUT);
        short bus_events = POLLIN | (open && !link.to_bus.empty() ? POLLOUT : 0);
        watched.push_back({link.client, client_events, 0});
        watched.push_back({link.bus, bus_events, 0});
      }
      int timeout = -1;
      auto wake_at = [&timeout](Clock::time_point instant) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(instant - Clock::now());
        const int ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 60000));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      };
      if (!open) wake_at(open_at);
      if (!listening) wake_at(listen_at);
      if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) return;
      if (watched[1].revents != 0) {
        char drained[64];
        while (::read(wake_[0], drained, sizeof drained) > 0) {
        }
      }
      if (watched[0].revents != 0) accept_all();
      const bool now_open = Clock::now() >= open_at;
      for (std::size_t i = 0; i < links_.size() && 2 + 2 * i + 1 < watched.size(); ++i) {
        Link& link = links_[i];
        bool alive = pull(link.client, link.to_bus) && pull(link.bus, link.to_client);
        if (sends(link, drop_on)) {
          link.closed = true;
          std::lock_guard lock(mutex_);
          ++dropped_;
          continue;
        }
        alive = push(link.client, link.to_client) && alive;
        if (now_open) alive = push(link.bus, link.to_bus) && alive;
        if (!alive) link.closed = true;
      }
      std::erase_if(links_, [](Link& link) {
        if (!link.closed) return false;
        ::close(link.client);
        ::close(link.bus);
        return true;
      });
    }
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      int bus = connect_upstream();
      if (bus < 0) {
        ::close(fd);
        continue;
      }
      Link link;
      link.client = fd;
      link.bus = bus;
      links_.push_back(std::move(link));
      std::lock_guard lock(mutex_);
      ++accepted_;
      changed_.notify_all();
    }
  }

  std::filesystem::path path_;
  sockaddr_un upstream_{};
  socklen_t upstream_size_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  bool bound_ = false;
  std::vector<Link> links_;  // the forwarding thread's own
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t dropped_ = 0;
  bool ending_ = false;
  Clock::time_point open_at_{};
  std::string drop_on_;
  Clock::time_point listen_at_;
  bool listening_ = false;
  std::thread thread_;
};

}  // namespace test_support
