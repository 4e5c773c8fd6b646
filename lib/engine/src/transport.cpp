#include "transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace engine {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// POLLRDHUP is set once the peer has shut its sending side down or closed, whether or not
// what it sent before has been read; POLLHUP and POLLERR once the connection is gone.
class UnixHangUpProbe final : public HangUpProbe {
 public:
  explicit UnixHangUpProbe(int fd) : fd_(fd) {}
  ~UnixHangUpProbe() override { ::close(fd_); }
  UnixHangUpProbe(const UnixHangUpProbe&) = delete;
  UnixHangUpProbe& operator=(const UnixHangUpProbe&) = delete;

  bool hung_up() const override {
    pollfd look{fd_, POLLRDHUP, 0};
    return ::poll(&look, 1, 0) > 0 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_;
};

class UnixTransport final : public Transport {
 public:
  explicit UnixTransport(stream_protocol::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<base::Result<std::size_t, std::error_code>> read_some(
      std::span<char> out) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kAwait);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::error_code(ec);
    co_return n;
  }

  asio::awaitable<base::Result<std::size_t, std::error_code>> write_some(
      std::span<const char> data) override {
    auto [ec, n] =
        co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), kAwait);
    if (ec) co_return std::error_code(ec);
    co_return n;
  }

  std::error_code shutdown_send() override {
    boost::system::error_code ec;
    socket_.shutdown(stream_protocol::socket::shutdown_send, ec);
    return ec;
  }

  // Each half gets a descriptor of its own for the same socket, so that the two never
  // share an I/O object across threads. shutdown(2) acts on the socket, not on one
  // descriptor, so the writer's half-close reaches the engine.
  base::Result<std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>>, std::error_code>
  split() override {
    int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::error_code(errno, std::generic_category());
    stream_protocol::socket writer(socket_.get_executor());
    boost::system::error_code ec;
    writer.assign(stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::error_code(ec);
    }
    std::unique_ptr<Transport> read_half = std::make_unique<UnixTransport>(std::move(socket_));
    std::unique_ptr<Transport> write_half = std::make_unique<UnixTransport>(std::move(writer));
    return std::make_pair(std::move(read_half), std::move(write_half));
  }

  std::shared_ptr<const HangUpProbe> hang_up_probe() override {
    int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    return std::make_shared<UnixHangUpProbe>(fd);
  }

 private:
  stream_protocol::socket socket_;
};

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Transport>, std::error_code>> connect_unix(
    asio::any_io_executor executor, std::string path) {
  // Asio would open the socket without close-on-exec, and a program the agent starts
  // meanwhile (the secret store's helper) would hold the engine connection open.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::error_code(errno, std::generic_category());
  stream_protocol::socket socket(executor);
  boost::system::error_code assigned;
  socket.assign(stream_protocol(), fd, assigned);
  if (assigned) {
    ::close(fd);
    co_return std::error_code(assigned);
  }
  auto [ec] = co_await socket.async_connect(stream_protocol::endpoint(path), kAwait);
  if (ec) co_return std::error_code(ec);
  co_return std::unique_ptr<Transport>(std::make_unique<UnixTransport>(std::move(socket)));
}

}  // namespace engine
