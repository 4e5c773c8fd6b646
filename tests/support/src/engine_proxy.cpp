/*
 * Relays a Unix-socket connection to an upstream engine socket and can cut the engine's reply
 * short on a chosen request. Each connection the listener accepts runs `relay` on its own thread.
 * The relay connects upstream, copies bytes both ways, and reads the first request line to log the
 * request and look up a cut rule. The rules, the request log and the cut count share one mutex.
 * Waiters block on `cut_happened`, which is notified for each new request and each cut. The
 * destructor stops the listener and wakes the relays through the stop pipe before it closes that
 * pipe.
 */
#include "test_support/engine_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// `send` may take only part of the data, so it loops. MSG_NOSIGNAL makes a vanished peer fail the
// call instead of raising SIGPIPE. EINTR retries; zero or any other error gives false, and the
// relay then stops.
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

// Gives a connected descriptor or -1. strncpy copies at most sun_path's size less one, so the
// value-initialised address keeps a terminating zero.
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

// Where output frames end in a hijacked stream, read by read.
class FrameEnds {
 public:
  // Of the `n` body bytes just relayed (`data`), how many lie before the first frame end at
  // or past `at` (counted in body bytes from the stream's start); none when no frame ends
  // there within them.
  std::optional<std::size_t> end_at_or_after(const char* data, std::size_t n, std::uint64_t at) {
    // Each byte either fills the 8-byte header or is skipped as payload. The state lasts across
    // calls, so a header split between two reads is finished by the next call.
    for (std::size_t i = 0; i < n;) {
      if (header_have_ < kHeader) {
        header_[header_have_++] = static_cast<unsigned char>(data[i++]);
        ++position_;
        if (header_have_ == kHeader) {
          // The payload length is the big-endian 32-bit value in header bytes 4 to 7; for example,
          // bytes 00 00 01 00 give 256.
          remaining_ = (std::uint64_t{header_[4]} << 24) | (std::uint64_t{header_[5]} << 16) |
                       (std::uint64_t{header_[6]} << 8) | std::uint64_t{header_[7]};
        }
      } else {
        std::uint64_t take = std::min<std::uint64_t>(remaining_, n - i);
        i += static_cast<std::size_t>(take);
        position_ += take;
        remaining_ -= take;
      }
      // A frame ends once its header is complete and no payload remains; an empty payload ends the
      // frame right after its header. Example: at=20 and one read holding two frames of 8+10
      // bytes. The first ends at position 18, below 20; the second ends at 36, so i=36 is
      // returned.
      if (header_have_ == kHeader && remaining_ == 0) {
        header_have_ = 0;
        if (position_ >= at) return i;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kHeader = 8;
  std::array<unsigned char, kHeader> header_{};
  std::size_t header_have_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t position_ = 0;
};

// Where the reply's head ends, read by read: the body's bytes in each read.
class HeadEnd {
 public:
  // How many of the `n` bytes just read lie past the head.
  std::size_t body_bytes(const char* data, std::size_t n) {
    // Once the head has been found, every later byte is body. Searching from three bytes before
    // the old end finds a CRLFCRLF that is split between reads.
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

// Shared by all relay threads and by the public methods; `mutex` guards `rules`, `cuts` and
// `relayed`.
struct EngineProxy::Impl {
  std::string upstream;
  // Readable once the proxy goes: every relay polls it.
  std::array<int, 2> stop_pipe{-1, -1};

  mutable std::mutex mutex;
  // Told of every cut and of every new connection's request.
  mutable std::condition_variable cut_happened;
  // `times` is how many more cuts the rule may make; nullopt means no limit.
  struct Rule {
    std::string method;
    std::string path;
    std::uint64_t bytes;
    CutAt where;
    std::optional<std::size_t> times;
  };
  // Searched newest first, so a later rule wins when several routes match.
  std::vector<Rule> rules;
  std::size_t cuts = 0;
  // Every connection's request and reply so far; a relay updates its own entry.
  std::vector<RelayedRequest> relayed;
  // Last, so that it stops, and its relays end, before the rest goes.
  std::optional<detail::PrivateListener> listener;

  // Copied out of the rule so that the relay can use it without holding the lock.
  struct Limit {
    std::uint64_t bytes;
    CutAt where;
  };

  // Records the request line "METHOD TARGET HTTP/1.1" as relayed request `index`; the
  // limit of the rule that matches it, if one does (and has cuts left).
  std::optional<Limit> start_relay(std::string_view line, std::size_t& index) {
    // Without two spaces the line is not logged and no limit is applied.
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    std::string_view method = line.substr(0, sp1);
    auto target = detail::split_engine_target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::lock_guard lock(mutex);
    index = relayed.size();
    relayed.push_back({std::string(method), target.path, target.query, 0, false, std::nullopt});
    // Wakes `wait_for_relayed`, which counts logged requests.
    cut_happened.notify_all();
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->method == method && detail::route_matches(it->path, target.path)) {
        // An exhausted rule gives no cut, and older matching rules are not tried.
        if (it->times && *it->times == 0) return std::nullopt;
        if (it->times) --*it->times;
        return Limit{it->bytes, it->where};
      }
    }
    return std::nullopt;
  }

  void count_reply(std::size_t index, std::uint64_t bytes, bool cut) {
    std::lock_guard lock(mutex);
    relayed[index].reply_bytes += bytes;
    if (cut) {
      relayed[index].cut = true;
      relayed[index].cut_at = std::chrono::system_clock::now();
      ++cuts;
      cut_happened.notify_all();
    }
  }

  // Relays one connection until either side has ended both ways, a rule cuts it, or the
  // proxy goes; the listener closes `client`.
  void relay(int client) {
    // If upstream cannot be reached, the relay returns at once and the listener closes the client.
    int engine = connect_to(upstream);
    if (engine < 0) return;
    std::string request_line;
    bool line_known = false;
    std::size_t index = 0;
    std::optional<Limit> limit;
    HeadEnd head;
    FrameEnds frames;
    std::uint64_t passed = 0;
    bool from_client = true, from_engine = true;
    std::vector<char> buffer(64 * 1024);
    while (from_client || from_engine) {
      // A side that has ended is left out: its hang-up would wake the poll at once.
      pollfd fds[3] = {{from_client ? client : -1, POLLIN, 0},
                       {from_engine ? engine : -1, POLLIN, 0},
                       {stop_pipe[0], POLLIN, 0}};
      // Waits with no timeout; EINTR retries, and any other error ends the relay.
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop pipe is never read, so once written it stays readable for every relay.
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        // The client has finished sending. Only the engine's write side is shut, so the reply can
        // still flow back.
        if (n <= 0) {
          from_client = false;
          ::shutdown(engine, SHUT_WR);
        } else {
          // The request line is built up until its CRLF arrives. Only the first request on a
          // connection is parsed, logged and matched.
          if (!line_known) {
            request_line.append(buffer.data(), static_cast<std::size_t>(n));
            if (auto end = request_line.find("\r\n"); end != std::string::npos) {
              line_known = true;
              limit = start_relay(std::string_view(request_line).substr(0, end), index);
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
        // The body bytes are always the tail of this read; the bytes before them belong to the
        // head.
        std::size_t body = head.body_bytes(buffer.data(), n);
        bool cut = false;
        // Cuts count only body bytes, so the whole head always passes.
        if (limit && head.done()) {
          const char* body_start = buffer.data() + (n - body);
          std::optional<std::size_t> keep;
          if (limit->where == CutAt::FrameEnd) {
            keep = frames.end_at_or_after(body_start, body, limit->bytes);
          } else if (body >= limit->bytes - passed) {
            keep = static_cast<std::size_t>(limit->bytes - passed);
          }
          if (keep) {
            // Drops the body bytes past `keep` from the end of the read; head bytes in the same
            // read are kept.
            n -= body - *keep;
            body = *keep;
            cut = true;
          }
          passed += body;
        }
        // Counted before the cut is recorded, so `reply_bytes` includes the bytes that were kept.
        if (line_known) count_reply(index, body, false);
        if (!send_all(client, buffer.data(), n)) break;
        // Both sockets are shut in both directions, so each end sees the connection end at the
        // cut.
        if (cut) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(engine, SHUT_RDWR);
          count_reply(index, 0, true);
          break;
        }
      }
    }
    ::close(engine);
  }
};

EngineProxy::EngineProxy(std::string upstream_socket) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = std::move(upstream_socket);
  // The pipe is created before the listener, so every relay has a valid `stop_pipe[0]` to poll.
  if (::pipe2(impl_->stop_pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  impl_->listener.emplace("vorn-engine-proxy", [impl = impl_.get()](int fd) { impl->relay(fd); });
}

EngineProxy::~EngineProxy() {
  // The wake runs after the acceptor has been joined, so every relay that could exist is already
  // polling. The pipe is closed only after `stop` has joined all relays.
  impl_->listener->stop([this] {
    char stop = 0;
    while (::write(impl_->stop_pipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
  });
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

const std::string& EngineProxy::socket_path() const { return impl_->listener->path(); }

// Replaces any rule with the same method and exactly the same path string, which resets its
// `times`.
void EngineProxy::cut_after(std::string method, std::string path, std::uint64_t bytes, CutAt where,
                            std::optional<std::size_t> times) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->rules,
                [&](const Impl::Rule& r) { return r.method == method && r.path == path; });
  impl_->rules.push_back({std::move(method), std::move(path), bytes, where, times});
}

// `path` is a route pattern matched against each logged path, so "*" segments select many
// requests.
std::vector<RelayedRequest> EngineProxy::relayed(std::string_view method,
                                                 std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RelayedRequest> out;
  for (const auto& r : impl_->relayed) {
    if (r.method == method && detail::route_matches(path, r.path)) out.push_back(r);
  }
  return out;
}

void EngineProxy::clear_rules() {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.clear();
}

std::size_t EngineProxy::cuts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cuts;
}

// Sums body bytes over all logged requests; head bytes are never counted.
std::uint64_t EngineProxy::reply_bytes() const {
  std::lock_guard lock(impl_->mutex);
  std::uint64_t all = 0;
  for (const auto& r : impl_->relayed) all += r.reply_bytes;
  return all;
}

// True if `n` cuts were reached before the timeout; the count checked is the total for all rules.
bool EngineProxy::wait_for_cuts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cut_happened.wait_for(lock, timeout, [&] { return impl_->cuts >= n; });
}

// Woken by each new request line. True once at least `n` logged requests match the method and
// pattern.
bool EngineProxy::wait_for_relayed(std::string_view method, std::string_view path, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cut_happened.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               impl_->relayed.begin(), impl_->relayed.end(), [&](const RelayedRequest& r) {
                 return r.method == method && detail::route_matches(path, r.path);
               })) >= n;
  });
}

}  // namespace test_support
