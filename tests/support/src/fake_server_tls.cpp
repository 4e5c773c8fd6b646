/*
 * Puts an accepted socket through a server TLS handshake using the context in tls; a failed
 * handshake ends the connection unserved, otherwise the encrypted stream is served.
 */
#include "fake_server_impl.h"

namespace test_support {

asio::awaitable<void> FakeServer::Impl::serve_tls(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve(std::move(stream));
}

}  // namespace test_support
