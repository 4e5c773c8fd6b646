#include "test_support/engine_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine_socket.h"

namespace test_support {

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Where the reply's head ends, read by read: the body's bytes in each read.
class HeadEnd {
 public:
  // How many of the `n` bytes just read lie past the head.
  std::size_t body_bytes(const char* data, std::size_t n) {
    if (done_) return n;
    const std::size_t before = head_.size();
    head_.append(data, n);
    auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) return 0;
    done_ = true;
    return head_.size() - (end + 4);
  }
  bool done() const { return done_; }

 private:
  std::string head_;
  bool done_ = false;
};

}  // namespace

struct EngineProxy::Impl {
  std::string upstream;
  // Readable once the proxy goes: every relay polls it.
  std::array<int, 2> stop_pipe{-1, -1};

  mutable std::mutex mutex;
  mutable std::condition_variable cut_happened;
  struct Rule {
    std::string method;
    std::string path;
    std::uint64_t bytes;
  };
  std::vector<Rule> rules;
  std::size_t cuts = 0;
  // Last, so that it stops, and its relays end, before the rest goes.
  std::optional<detail::PrivateListener> listener;

  // The rule's limit for the request line "METHOD TARGET HTTP/1.1", if one matches.
  std::optional<std::uint64_t> limit_of(std::string_view line) const {
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    std::string_view method = line.substr(0, sp1);
    auto target = detail::split_engine_target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::lock_guard lock(mutex);
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->method == method && detail::route_matches(it->path, target.path)) return it->bytes;
    }
    return std::nullopt;
  }

  // Relays one connection until either side has ended both ways, a rule cuts it, or the
  // proxy goes; the listener closes `client`.
  void relay(int client) {
    int engine = connect_to(upstream);
    if (engine < 0) return;
    std::string request_line;
    bool line_known = false;
    std::optional<std::uint64_t> limit;
    HeadEnd head;
    std::uint64_t passed = 0;
    bool from_client = true, from_engine = true;
    std::vector<char> buffer(64 * 1024);
    while (from_client || from_engine) {
      // A side that has ended is left out: its hang-up would wake the poll at once.
      pollfd fds[3] = {{from_client ? client : -1, POLLIN, 0},
                       {from_engine ? engine : -1, POLLIN, 0},
                       {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          from_client = false;
          ::shutdown(engine, SHUT_WR);
        } else {
          if (!line_known) {
            request_line.append(buffer.data(), static_cast<std::size_t>(n));
            if (auto end = request_line.find("\r\n"); end != std::string::npos) {
              line_known = true;
              limit = limit_of(std::string_view(request_line).substr(0, end));
            }
          }
          if (!send_all(engine, buffer.data(), static_cast<std::size_t>(n))) break;
        }
      }
      if (fds[1].revents != 0) {
        ssize_t got = ::recv(engine, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          from_engine = false;
          ::shutdown(client, SHUT_WR);
          continue;
        }
        auto n = static_cast<std::size_t>(got);
        std::size_t body = head.body_bytes(buffer.data(), n);
        bool cut = false;
        if (limit && head.done()) {
          const std::uint64_t allowed = *limit - passed;
          if (body >= allowed) {
            n -= body - static_cast<std::size_t>(allowed);
            body = static_cast<std::size_t>(allowed);
            cut = true;
          }
          passed += body;
        }
        if (!send_all(client, buffer.data(), n)) break;
        if (cut) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(engine, SHUT_RDWR);
          std::lock_guard lock(mutex);
          ++cuts;
          cut_happened.notify_all();
          break;
        }
      }
    }
    ::close(engine);
  }
};

EngineProxy::EngineProxy(std::string upstream_socket) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = std::move(upstream_socket);
  if (::pipe2(impl_->stop_pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  impl_->listener.emplace("vorn-engine-proxy", [impl = impl_.get()](int fd) { impl->relay(fd); });
}

EngineProxy::~EngineProxy() {
  impl_->listener->stop([this] {
    char stop = 0;
    while (::write(impl_->stop_pipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
  });
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

const std::string& EngineProxy::socket_path() const { return impl_->listener->path(); }

void EngineProxy::cut_after(std::string method, std::string path, std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->rules,
                [&](const Impl::Rule& r) { return r.method == method && r.path == path; });
  impl_->rules.push_back({std::move(method), std::move(path), bytes});
}

void EngineProxy::clear_rules() {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.clear();
}

std::size_t EngineProxy::cuts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cuts;
}

bool EngineProxy::wait_for_cuts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cut_happened.wait_for(lock, timeout, [&] { return impl_->cuts >= n; });
}

}  // namespace test_support
