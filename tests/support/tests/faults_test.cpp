// The fake server's injected faults, seen from a plain HTTP client: what each fault does
// to the exchange and whether the request took effect.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_support/fake_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using test_support::FakeServer;
using test_support::Reply;

// One request on a connection of its own: the status, or nullopt when the connection
// broke before a whole answer arrived.
std::optional<int> call(std::uint16_t port, http::verb method, const std::string& target,
                        const std::string& body = "") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec) return std::nullopt;
  return static_cast<int>(response.result_int());
}

// A request sent on a connection of its own whose answer the test reads later, if at all.
asio::ip::tcp::socket send_only(asio::io_context& io, std::uint16_t port, http::verb method,
                                const std::string& target) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(socket, request);
  return socket;
}

const std::string kPiece = "/api/v0/buckets/7/%23stdout";

TEST(FakeServerFaults, EachFaultDecidesWhetherTheRequestTookEffect) {
  FakeServer server;
  server.faults("PUT", "/buckets/*/*")
      .status(503, 2)
      .pass()
      .close_before_body()
      .reset_in_body(3)
      .close_after_body();
  for (const char* body : {"a", "b", "p", "c", "d", "e", "f"}) {
    call(server.port(), http::verb::put, kPiece, body);
  }
  // 503 twice: not kept; let pass: kept; closed before the body, reset in it: not kept;
  // closed after the body: kept; then the faults are spent.
  EXPECT_EQ(server.content(7, "#stdout"), "pef");
  EXPECT_EQ(server.accepted("PUT", "/buckets/*/*").size(), 2u);
  auto all = server.requests("PUT", "/buckets/*/*");
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].fault, "status 503");
  EXPECT_EQ(all[2].fault, "");
  EXPECT_EQ(all[3].fault, "closed before body");
  EXPECT_EQ(all[4].fault, "reset in body");
  EXPECT_EQ(all[5].fault, "closed after body");
  EXPECT_EQ(all[6].fault, "");
  EXPECT_EQ(server.faults("PUT", "/buckets/*/*").pending(), 0u);
}

TEST(FakeServerFaults, AnswersAsSeenByTheClient) {
  FakeServer server;
  server.on("PUT", "/r").reply(Reply::empty(200));
  server.faults("PUT", "/r").status(500).close_after_body().close_before_body();
  EXPECT_EQ(call(server.port(), http::verb::put, "/api/v0/r", "x"), 500);
  EXPECT_EQ(call(server.port(), http::verb::put, "/api/v0/r", "x"), std::nullopt);
  EXPECT_EQ(call(server.port(), http::verb::put, "/api/v0/r", "x"), std::nullopt);
  EXPECT_EQ(call(server.port(), http::verb::put, "/api/v0/r", "x"), 200);
  // Other methods and paths pass untouched.
  server.faults("PUT", "/r").status(500);
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v0/r"), 404);
}

TEST(FakeServerFaults, AHangHoldsTheRequestWithoutAnswer) {
  FakeServer server;
  server.faults("*", "/slow").hang();
  asio::io_context io;
  auto socket = send_only(io, server.port(), http::verb::get, "/api/v0/slow");
  ASSERT_TRUE(server.wait_for("GET", "/slow"));
  EXPECT_EQ(server.requests("GET", "/slow").front().fault, "never answered");
  socket.non_blocking(true);
  char byte;
  beast::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

// A gate holds its route's replies, and nothing else, until it is opened.
TEST(FakeServerFaults, AGateHoldsItsRepliesUntilItIsOpened) {
  FakeServer server;
  test_support::Gate gate;
  server.on("GET", "/held").reply(Reply::text(200, "late").held_by(gate));
  server.on("GET", "/free").reply(Reply::text(200, "now"));
  asio::io_context io;
  auto socket = send_only(io, server.port(), http::verb::get, "/api/v0/held");
  ASSERT_TRUE(server.wait_for("GET", "/held"));
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v0/free"), 200);
  socket.non_blocking(true);
  char byte;
  beast::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  socket.non_blocking(false);

  gate.open();
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "late");
  EXPECT_TRUE(gate.is_open());
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v0/held"), 200);
}

TEST(FakeServerFaults, AnOutageBreaksStreamsAndRefusesConnectionsUntilTheServerComesBack) {
  FakeServer server;
  server.put_piece(7, "#stdin", "first");
  // A stream that waits for more pieces when the server goes down.
  asio::io_context io;
  auto socket = send_only(io, server.port(), http::verb::get, "/api/v0/buckets/7/%23stdin");
  ASSERT_TRUE(server.wait_for("GET", "/buckets/*/*"));

  server.go_down();
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v0/buckets/7/%23stdin/list"), std::nullopt);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code ec;
  http::read(socket, buffer, response, ec);
  EXPECT_TRUE(ec) << "the stream should have broken off";

  server.come_back();
  EXPECT_EQ(call(server.port(), http::verb::get, "/api/v0/buckets/7/%23stdin/list"), 200);
}

}  // namespace
