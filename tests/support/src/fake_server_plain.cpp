/*
 * Wraps an accepted socket in a plain TCP stream and serves it.
 */
#include "fake_server_impl.h"

namespace test_support {

asio::awaitable<void> FakeServer::Impl::serve_plain(tcp::socket socket) {
  return serve(beast::tcp_stream(std::move(socket)));
}

}  // namespace test_support
