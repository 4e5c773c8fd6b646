// The messages between the secret store and its helper (secret_store_helper.h).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "secret_store_helper.h"

namespace platform::secret_helper {
namespace {

void put_field(std::string& out, std::string_view field) {
  const auto size = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  out.append(field);
}

// Takes a message apart from its front; every take fails once one has.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}

  char byte() {
    if (rest_.empty()) {
      fail();
      return 0;
    }
    const char c = rest_.front();
    rest_.remove_prefix(1);
    return c;
  }

  std::string field() {
    if (rest_.size() < 4) {
      fail();
      return {};
    }
    std::size_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    if (size > kMaxField || size > rest_.size()) {
      fail();
      return {};
    }
    std::string out(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return out;
  }

  // Every take succeeded and nothing is left over.
  bool whole() const { return ok_ && rest_.empty(); }

 private:
  void fail() {
    ok_ = false;
    rest_ = {};
  }

  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

std::string encode(const Request& request) {
  std::string out(1, static_cast<char>(request.operation));
  put_field(out, request.name);
  put_field(out, request.secret);
  return out;
}

std::string encode(const Reply& reply) {
  std::string out(1, static_cast<char>(reply.outcome));
  put_field(out, reply.text);
  return out;
}

std::optional<Request> decode_request(std::string_view bytes) {
  Fields fields(bytes);
  Request request;
  request.operation = static_cast<Operation>(fields.byte());
  request.name = fields.field();
  request.secret = fields.field();
  switch (request.operation) {
    case Operation::Lookup:
    case Operation::Store:
    case Operation::Clear:
      if (fields.whole()) return request;
  }
  return std::nullopt;
}

std::optional<Reply> decode_reply(std::string_view bytes) {
  Fields fields(bytes);
  Reply reply;
  reply.outcome = static_cast<Outcome>(fields.byte());
  reply.text = fields.field();
  switch (reply.outcome) {
    case Outcome::Done:
    case Outcome::Found:
    case Outcome::Nothing:
    case Outcome::Unavailable:
    case Outcome::Failed:
    case Outcome::NoAnswer:
      if (fields.whole()) return reply;
  }
  return std::nullopt;
}

namespace {

// Waits until `fd` is ready for `events` or `deadline` passes (false then); no deadline
// waits for nothing, the call that follows blocking as it may.
bool ready_before(int fd, short events, Deadline deadline) {
  if (!deadline) return true;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{fd, events, 0};
    const int n = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call that follows reports it
  }
}

}  // namespace

bool send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (!ready_before(fd, POLLOUT, deadline)) {
      errno = ETIMEDOUT;
      return false;
    }
    const int flags = deadline ? MSG_NOSIGNAL | MSG_DONTWAIT : MSG_NOSIGNAL;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Received receive(int fd, std::size_t want, std::string_view expected, Deadline deadline) {
  Received received;
  char buffer[64 * 1024];
  while (received.bytes.size() < want) {
    if (!ready_before(fd, POLLIN, deadline)) {
      received.timed_out = true;
      break;
    }
    const std::size_t room = std::min(sizeof buffer, want - received.bytes.size());
    const ssize_t n = ::recv(fd, buffer, room, deadline ? MSG_DONTWAIT : 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno != ECONNRESET) {
      received.error = errno;
      break;
    }
    // A peer that closes its end with bytes of ours unread resets the connection: that
    // is its end all the same.
    if (n <= 0) {
      received.ended = true;
      break;
    }
    received.bytes.append(buffer, static_cast<std::size_t>(n));
    if (!expected.empty() && !expected.starts_with(received.bytes)) break;
  }
  return received;
}

}  // namespace platform::secret_helper
