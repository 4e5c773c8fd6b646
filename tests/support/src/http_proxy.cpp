#include "test_support/http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace test_support {

namespace {

// send may write fewer bytes than asked, hence the loop; MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads into `buffer` until it holds `needle`; false at the end of the stream first.
bool read_until(int fd, std::string& buffer, std::string_view needle) {
  char chunk[4096];
  // The whole buffer is searched again each time, so a needle split across two reads is still
  // found; bytes past the needle stay in the buffer.
  while (buffer.find(needle) == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// The value of the head's Content-Length field (names compared without case), or 0.
std::size_t content_length(std::string_view head) {
  std::size_t at = 0;
  // Only text after a CRLF is compared, so the name must start a field line and the request line
  // never matches; "POST / HTTP/1.1\r\nContent-length: 12\r\n" gives 12.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const std::string_view name = "content-length:";
    if (head.size() - at < name.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = head[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same)
      return std::strtoul(std::string(head.substr(at + name.size(), 20)).c_str(), nullptr, 10);
  }
  return 0;
}

// A connection to 127.0.0.1:`port`, or -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Target {
  std::uint16_t port;
  std::string path;
};

// The port of a CONNECT target "127.0.0.1:PORT" (only the loopback host), or 0.
std::uint16_t tunnel_port(std::string_view authority) {
  const std::string_view prefix = "127.0.0.1:";
  if (authority.substr(0, prefix.size()) != prefix) return 0;
  const auto port = std::strtoul(std::string(authority.substr(prefix.size())).c_str(), nullptr, 10);
  return port > 65535 ? 0 : static_cast<std::uint16_t>(port);
}

// Copies bytes both ways between `a` and `b` until either side ends.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char chunk[16384];
  for (;;) {
    // Waits without a timeout. Any event, hangup and error included, leads to a recv that returns
    // 0 or -1 when a side has closed, which ends the relay.
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (got <= 0 ||
          !send_all(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(got)))) {
        return;
      }
    }
  }
}

// The origin of an absolute "http://127.0.0.1:PORT/path" target (only loopback origins).
std::optional<Target> target_of(std::string_view url) {
  const std::string_view prefix = "http://127.0.0.1:";
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  url.remove_prefix(prefix.size());
  const std::size_t slash = url.find('/');
  const auto port = std::strtoul(std::string(url.substr(0, slash)).c_str(), nullptr, 10);
  if (port == 0 || port > 65535) return std::nullopt;
  return Target{static_cast<std::uint16_t>(port),
                slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
}

}  // namespace

// mutex guards requests, clients and threads, which the accept thread, client threads and the
// owner all touch.
struct HttpProxy::State {
  int listener = -1;
  std::uint16_t port = 0;
  // Set before the listener is shut down, so a failing accept ends the loop instead of retrying.
  std::atomic<bool> closing{false};
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<int> clients;
  std::vector<std::thread> threads;
  std::thread acceptor;

  void serve(int client) {
    std::string buffer;
    if (read_until(client, buffer, "\r\n\r\n")) {
      // The +4 steps past the blank line, and whatever was read beyond it starts the body.
      const std::size_t head_end = buffer.find("\r\n\r\n") + 4;
      const std::string head = buffer.substr(0, head_end);
      std::string body = buffer.substr(head_end);
      const std::size_t length = content_length(head);
      char chunk[4096];
      // Stops early if the client closes before sending the announced length.
      while (body.size() < length) {
        const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        body.append(chunk, static_cast<std::size_t>(got));
      }
      const std::size_t line_end = head.find("\r\n");
      const std::string line = head.substr(0, line_end);
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.rfind(' ');
      const std::string method = line.substr(0, sp1);
      const std::string url = line.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mutex);
        // Logged before any connection is tried, so requests() also lists the ones that failed.
        requests.push_back(method + " " + url);
      }
      if (method == "CONNECT") {
        const std::uint16_t port = tunnel_port(url);
        const int origin = port == 0 ? -1 : connect_to(port);
        if (origin < 0) {
          send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        } else {
          // Whatever the client sent past its head already belongs to the tunnel.
          if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
              send_all(origin, body)) {
            relay(client, origin);
          }
          ::close(origin);
        }
        ::shutdown(client, SHUT_RDWR);
        return;
      }
      const auto target = target_of(url);
      const int origin = target ? connect_to(target->port) : -1;
      if (origin < 0) {
        send_all(client,
                 "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        // The head as the origin takes it: the target in origin form, the connection
        // closed after the reply, no field meant for the proxy.
        std::string forwarded = method + " " + target->path + " HTTP/1.1\r\n";
        std::size_t at = line_end + 2;
        // head_end - 2 is where the final CRLF begins, so the loop stops at the blank line.
        while (at < head_end - 2) {
          const std::size_t next = head.find("\r\n", at);
          const std::string field = head.substr(at, next - at);
          at = next + 2;
          const std::string lower = [&] {
            std::string s = field.substr(0, field.find(':'));
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
          }();
          // Connection fields are dropped here, and a single Connection: close is added after the
          // loop.
          if (lower == "connection" || lower == "proxy-connection" || lower == "keep-alive")
            continue;
          forwarded += field + "\r\n";
        }
        forwarded += "Connection: close\r\n\r\n";
        if (send_all(origin, forwarded) && send_all(origin, body)) {
          // The reply whole: its head, then as many bytes as it announces (all there are
          // when it announces none).
          std::string reply;
          if (read_until(origin, reply, "\r\n\r\n")) {
            const std::size_t reply_head_end = reply.find("\r\n\r\n") + 4;
            const std::string reply_head = reply.substr(0, reply_head_end);
            // Matching "ontent-" covers both cases of the first letter; this check is needed
            // because content_length also gives 0 when the field is absent.
            const bool announced = reply_head.find("ontent-Length:") != std::string::npos ||
                                   reply_head.find("ontent-length:") != std::string::npos;
            const std::size_t wanted = reply_head_end + content_length(reply_head);
            // A 40-byte head announcing 10 gives wanted 50. Without an announced length, reading
            // goes on until the origin closes, as Connection: close asks it to.
            while (!announced || reply.size() < wanted) {
              const ssize_t got = ::recv(origin, chunk, sizeof chunk, 0);
              if (got <= 0) break;
              reply.append(chunk, static_cast<std::size_t>(got));
            }
          }
          // Whatever arrived is passed on, even when the reply head never completed.
          send_all(client, reply);
        }
        ::close(origin);
      }
    }
    ::shutdown(client, SHUT_RDWR);
  }

  void accept_loop() {
    for (;;) {
      // Fails for good once the destructor shuts the listener; other failures are retried.
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (closing) return;
        continue;
      }
      // Checking closing under the lock means no client or thread is added after the destructor
      // has taken the list.
      std::lock_guard lock(mutex);
      if (closing) {
        ::close(client);
        return;
      }
      clients.push_back(client);
      threads.emplace_back([this, client] { serve(client); });
    }
  }
};

// The zeroed port lets the system pick a free one, and getsockname reads it back; throws if any
// step fails.
HttpProxy::HttpProxy() : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(s.listener, 64) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("HttpProxy: cannot listen on the loopback interface");
  }
  s.port = ntohs(address.sin_port);
  // Holds a reference to the State, which lives as long as this object, and the destructor joins
  // the thread.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

// Joining the acceptor first means no new threads appear. Shutting the clients wakes recv calls
// blocked in serve or relay, and closing them only after the joins keeps a thread from using a
// descriptor number already reused.
HttpProxy::~HttpProxy() {
  auto& s = *state_;
  s.closing = true;
  ::shutdown(s.listener, SHUT_RDWR);
  s.acceptor.join();
  ::close(s.listener);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    for (int client : s.clients) ::shutdown(client, SHUT_RDWR);
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
  for (int client : s.clients) ::close(client);
}

std::string HttpProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> HttpProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returned by copy under the lock, so the caller's list is not changed by later requests.
  return state_->requests;
}

}  // namespace test_support
