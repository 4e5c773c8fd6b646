/*
 * Drives ApiClient and the http::Request and Response it builds against in-process FakeServer
 * instances, each awaited through the fixture's run() on its io_context. A request is made by get,
 * post or put, given options such as bearer_auth, json, body, at_most_once or streaming, and then
 * sent. send() yields either a Response or an HttpError whose kind tells at which stage it failed.
 * A Response is read whole by bytes(), bounded by max_reply_size, or piece by piece by chunk(),
 * where an empty optional marks the end. The tests assert on what the server recorded (requests,
 * targets, headers, connection counts) as well as on the client's results. Faults are injected
 * through base::fault_point to reach failure paths that a server cannot provoke.
 */
#include "vornlib/client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "base/run_time.h"
#include "base/walled.h"
#include "test_client.h"
#include "test_support/fake_server.h"
#include "test_support/scoped_env.h"

namespace vornlib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_client::ClientFixture;
using test_support::FakeServer;
using test_support::GeneratedBody;
using test_support::Reply;

using ClientTest = ClientFixture;

TEST_F(ClientTest, BaseUrlDropsTrailingSlashesAndPathsTheirLeadingOnes) {
  ApiClient client(io.get_executor(), "https://h:8000/api/v0///");
  EXPECT_EQ(client.base_url(), "https://h:8000/api/v0");
  for (std::string_view path : {"nodes/register", "/nodes/register", "//nodes/register"}) {
    EXPECT_EQ(client.url_for(path), "https://h:8000/api/v0/nodes/register") << path;
  }
  EXPECT_EQ(ApiClient(io.get_executor(), "").url_for("/x"), "/x");
}

// default_server_address is fixed and ignores the environment. server_base_url keeps the
// variable's value as read the first time, trailing slashes included, so the second ScopedEnv has
// no effect on it.
TEST_F(ClientTest, ServerAddressComesFromTheEnvironmentOnce) {
  EXPECT_EQ(default_server_address(), "https://api.vorncompute.example:8000/api/v0");
  test_support::ScopedEnv env("VORN_COMPUTE_SERVER_ADDRESS", "http://127.0.0.1:1/x///");
  EXPECT_EQ(server_base_url(), "http://127.0.0.1:1/x///");
  test_support::ScopedEnv later("VORN_COMPUTE_SERVER_ADDRESS", "http://other");
  EXPECT_EQ(server_base_url(), "http://127.0.0.1:1/x///");
}

// Pins the version string the client reports about itself.
TEST_F(ClientTest, ClientVersionIs0280) { EXPECT_EQ(client_version().to_string(), "0.28.0"); }

// Each address lacks a scheme or a host, or names a scheme other than http. send() fails with
// Kind::Builder before any connection is made, which the empty request log at the end confirms.
TEST_F(ClientTest, AddressesThatAreNoUrlFailAsBuilderErrorsWithNothingSent) {
  FakeServer server;
  std::string port = std::to_string(server.port());
  for (std::string address :
       {std::string(""), std::string("/"), std::string("///"), "127.0.0.1:" + port + "/api/v0",
        "localhost:" + port, "ftp://127.0.0.1:" + port + "/api/v0"}) {
    ApiClient client(io.get_executor(), address, fast_settings());
    auto reply = run(client.post("/client/validate").json("{}").send());
    ASSERT_FALSE(reply) << address;
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Builder) << address;
    EXPECT_TRUE(reply.error().display().starts_with("builder error")) << reply.error().display();
  }
  EXPECT_TRUE(server.requests().empty());
}

// A lone CR or LF is refused as well as the CRLF pair, so no value can break a header line in two.
// The error names the full URL and arises before any byte is sent.
TEST_F(ClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  FakeServer server;
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  for (std::string token : {"a\r\nX-Evil: 1", "a\nb", "a\rb"}) {
    auto reply = run(client.get("/x").bearer_auth(token).send());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Builder);
    EXPECT_EQ(reply.error().display(),
              "builder error for url (" + server.base_url() + "/x): invalid HTTP header");
  }
  EXPECT_TRUE(server.requests().empty());
}

// One client makes its requests one after the other, so each takes over the curl handle
// of the one before: nothing of an earlier request may travel with a later one.
TEST_F(ClientTest, RequestsCarryExactlyTheirOwnHeadersAndBodies) {
  FakeServer server;
  server.on("POST", "/p").reply(Reply::empty(200));
  server.on("PUT", "/u").reply(Reply::empty(200));
  server.on("GET", "/g").reply(Reply::empty(200));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());

  // A body large enough that curl would otherwise ask for 100-continue.
  std::string big(2 * 1024 * 1024, 'x');
  // The checks below show that json() sets exactly one Content-Type, and that neither an Expect
  // header nor a User-Agent goes out, despite the 2 MiB body.
  auto posted = run(client.post("/p").bearer_auth("tok").json(big).send());
  ASSERT_TRUE(posted) << posted.error().display();
  // This PUT takes over the POST's handle: it must send Content-Length 0 and none of the POST's
  // Content-Type or body.
  ASSERT_TRUE(run(client.put("/u").bearer_auth("tok").send()));
  // The doubled leading slash collapses into the base's single separator, giving "/api/v0/g".
  ASSERT_TRUE(run(client.get("//g").send()));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/api/v0/p");
  EXPECT_EQ(post.body, big);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header_count("Content-Type"), 1u);
  EXPECT_EQ(post.header("Authorization"), "Bearer tok");
  EXPECT_EQ(post.header("Accept"), "*/*");
  EXPECT_EQ(post.header_count("User-Agent"), 0u);
  EXPECT_EQ(post.header_count("Expect"), 0u);

  const auto& put = requests[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header("Content-Length"), "0");
  EXPECT_EQ(put.header_count("Content-Type"), 0u);
  EXPECT_EQ(put.body, "");

  const auto& get = requests[2];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/v0/g");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.header_count("Content-Type"), 0u);
  // The token of the two earlier requests must not ride along on a request that set none.
  EXPECT_EQ(get.header_count("Authorization"), 0u);
  EXPECT_EQ(get.header("Accept"), "*/*");
}

// An upload that goes out at most once reads its body through a callback and may ask for
// a fresh connection; the handle it used is taken over by the next request, which must go
// out as a plain request of its own on the pooled connection.
TEST_F(ClientTest, AfterAnAtMostOnceUploadTheHandleMakesAPlainRequest) {
  FakeServer server;
  server.on("PUT", "/once").reply(Reply::empty(200));
  server.on("PUT", "/mark").reply(Reply::empty(200));
  server.on("GET", "/g").reply(Reply::empty(200));
  server.on("POST", "/p").reply(Reply::empty(200));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());

  // An upload with a body that goes out at most once; its body is read through a callback.
  ASSERT_TRUE(run(client.put("/once").at_most_once().body("piece").send()));
  // Without a body, at most once means a fresh connection.
  ASSERT_TRUE(run(client.put("/mark").at_most_once().send()));
  // Counted after the bodiless at-most-once PUT, which opens a fresh connection. An unchanged
  // count at the end shows that the GET and the POST reused that connection.
  const std::size_t connections = server.connection_count();
  ASSERT_TRUE(run(client.get("/g").send()));
  ASSERT_TRUE(run(client.post("/p").json("{}").send()));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "piece");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "");
  const auto& get = requests[2];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "");
  // No Content-Length at all on the GET: the upload settings of the PUTs did not carry over to the
  // handle's next request.
  EXPECT_EQ(get.header_count("Content-Length"), 0u);
  EXPECT_EQ(get.header_count("Content-Type"), 0u);
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, "{}");
  EXPECT_EQ(requests[3].header("Content-Type"), "application/json");
  // The GET and the POST went over the connection the marked PUT had opened.
  EXPECT_EQ(server.connection_count(), connections);
}

TEST_F(ClientTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  FakeServer server;
  // Each chain answers with the given number of redirects before pointing at /end.
  server.redirect_chain("/ten", 10, "/end");
  server.redirect_chain("/eleven", 11, "/end");
  server.on("GET", "/end").reply(Reply::text(200, "done"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());

  auto ten = run(client.get("/ten").send());
  ASSERT_TRUE(ten) << ten.error().display();
  EXPECT_EQ(ten->status(), 200);
  // url() reports the address after the last redirect, not the one requested.
  EXPECT_EQ(ten->url(), server.base_url() + "/end");
  EXPECT_EQ(run(ten->bytes()).value(), "done");

  server.clear_requests();
  auto eleven = run(client.get("/eleven").send());
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Redirect);
  EXPECT_TRUE(eleven.error().display().starts_with("error following redirect for url (" +
                                                   server.base_url() + "/eleven/"))
      << eleven.error().display();
  EXPECT_EQ(server.requests("GET", "/end").size(), 0u);
  // Traced for "/eleven": the first request plus the ten redirects that are followed makes eleven
  // requests, and the eleventh redirect is refused, so /end sees nothing.
  EXPECT_EQ(server.requests().size(), 11u);
}

// A redirect to another origin (scheme, host or port) would hand the request's body or
// its credentials to a server they were not meant for: the request fails, naming both
// addresses without their query or user information, and the other origin gets nothing.
TEST_F(ClientTest, RedirectsWithABodyOrCredentialsStayWithTheirOrigin) {
  FakeServer first;
  FakeServer second;
  // Both servers answer /there, so any request that slipped through would succeed and be logged;
  // the checks at the end show none did.
  second.on("*", "/there").reply(Reply::json(200, R"({"token":"t"})"));
  first.on("*", "/there").reply(Reply::json(200, R"({"token":"t"})"));
  ApiClient client(io.get_executor(), first.base_url(), fast_settings());
  const std::string away = second.base_url() + "/there";
  const std::string port = std::to_string(second.port());
  struct Case {
    std::string name;
    int status;
    std::string location;
    // Query, fragment and user information are dropped from what the error shows, and a
    // scheme-relative location is shown resolved against the request's scheme.
    std::string shown;  // the location as the error names it
    std::function<http::Request(const std::string& path)> request;
  };
  auto login = [&](const std::string& path) {
    http::Request r = client.post(path);
    r.json(R"({"version":"V018","email":"a@b.c","password":"secret"})");
    return r;
  };
  auto register_node = [&](const std::string& path) {
    http::Request r = client.post(path);
    r.bearer_auth("tok").json(R"({"version":"V021"})");
    return r;
  };
  auto queue = [&](const std::string& path) {
    http::Request r = client.get(path);
    r.bearer_auth("tok");
    return r;
  };
  auto heartbeat = [&](const std::string& path) {
    http::Request r = client.put(path);
    r.bearer_auth("tok");
    return r;
  };
  // 302 and 303 count too, even though they may turn the POST into a GET without a body.
  // "localhost" on the first server's own port is refused, so origins are compared by host name,
  // not by the address reached.
  const std::vector<Case> cases = {
      {"login 307", 307, away, away, login},
      {"login 308", 308, away + "?key=secret#f", away, login},
      {"login 302", 302, away, away, login},
      {"login 303", 303, "http://user:pw@127.0.0.1:" + port + "/api/v0/there", away, login},
      {"body and bearer 307", 307, away, away, register_node},
      {"bearer GET 302", 302, away, away, queue},
      {"bearer GET 307", 307, away, away, queue},
      {"bearer GET to another host name on the same port", 302,
       "http://localhost:" + std::to_string(first.port()) + "/api/v0/there",
       "http://localhost:" + std::to_string(first.port()) + "/api/v0/there", queue},
      {"bearer PUT without body 308", 308, "//127.0.0.1:" + port + "/api/v0/there", away,
       heartbeat},
  };
  // Each case gets its own path, so a redirect rule of an earlier case cannot answer a later one.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/r/" + std::to_string(i);
    // The "*" method lets one rule answer the POST, GET and PUT cases alike.
    first.on("*", path).reply(Reply::redirect(c.status, c.location));
    auto reply = run(c.request(path).send());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Redirect);
    EXPECT_EQ(reply.error().display(),
              "error following redirect for url (" + first.base_url() + path +
                  "): refused to follow the redirect to " + c.shown +
                  ": it leads to another origin, and the request carries a body or credentials");
  }
  // Nothing reached the other server, nor /there on the first one, which "localhost" would have
  // reached.
  EXPECT_TRUE(second.requests().empty());
  EXPECT_TRUE(first.requests("POST", "/there").empty());
  EXPECT_TRUE(first.requests("GET", "/there").empty());
  EXPECT_TRUE(first.requests("PUT", "/there").empty());
}

// Within the origin a redirect keeps the method, the body and the bearer token (307); a
// plain GET without credentials may go to another origin.
TEST_F(ClientTest, RedirectsWithinTheOriginAndPlainGetsAreFollowed) {
  FakeServer first;
  FakeServer second;
  first.on("POST", "/login").reply(Reply::redirect(307, "/api/v0/login2"));
  first.on("POST", "/login2").reply(Reply::json(200, R"({"token":"t"})"));
  first.on("GET", "/queue").reply(Reply::redirect(302, first.base_url() + "/queue2"));
  first.on("GET", "/queue2").reply(Reply::empty(200));
  first.on("GET", "/file").reply(Reply::redirect(302, second.base_url() + "/mirror"));
  second.on("GET", "/mirror").reply(Reply::text(200, "mirrored"));
  ApiClient client(io.get_executor(), first.base_url(), fast_settings());

  http::Request login = client.post("/login");
  login.bearer_auth("tok").json(R"({"password":"secret"})");
  auto signed_in = run(login.send());
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  // Within the origin, a 307 keeps the method, the body and the bearer token, as the recorded
  // request checked below shows.
  EXPECT_EQ(signed_in->url(), first.base_url() + "/login2");
  auto moved = first.wait_for("POST", "/login2");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->body, R"({"password":"secret"})");
  EXPECT_EQ(moved->header("Authorization"), "Bearer tok");

  http::Request queue = client.get("/queue");
  queue.bearer_auth("tok");
  ASSERT_TRUE(run(queue.send()));
  // A 302 to an absolute URL of the same origin also keeps the token.
  EXPECT_EQ(first.wait_for("GET", "/queue2")->header("Authorization"), "Bearer tok");

  auto mirrored = run(client.get("/file").send());
  ASSERT_TRUE(mirrored) << mirrored.error().display();
  EXPECT_EQ(run(mirrored->bytes()).value(), "mirrored");
  // The hop to another origin is followed only because this GET carries neither a body nor a
  // token.
  EXPECT_EQ(second.wait_for("GET", "/mirror")->header_count("Authorization"), 0u);
}

// Whatever the request carries, https never gives way to http.
TEST_F(ClientTest, RedirectsFromHttpsToHttpAreRefused) {
  auto secure = FakeServer::tls();
  FakeServer plain;
  plain.on("GET", "/there").reply(Reply::text(200, "in the clear"));
  // The target is a bodiless GET without credentials, which the origin rule alone would allow; the
  // error still refuses it and shows the address without its query.
  secure->on("GET", "/x").reply(Reply::redirect(302, plain.base_url() + "/there?sig=1"));
  auto settings = fast_settings();
  settings.ca_pem = secure->ca_pem();
  ApiClient client(io.get_executor(), secure->base_url(), settings);
  auto reply = run(client.get("/x").send());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Redirect);
  EXPECT_EQ(reply.error().display(), "error following redirect for url (" + secure->base_url() +
                                         "/x): refused to follow the redirect to " +
                                         plain.base_url() + "/there: it leads from https to http");
  EXPECT_TRUE(plain.requests().empty());
}

// A "." or ".." segment resolved away would send the request to another route.
TEST_F(ClientTest, PathsTravelAsTheyAre) {
  FakeServer server;
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  // Dot segments, literal or percent-encoded, must reach the server byte for byte. Resolving them
  // would turn "/buckets/7/../eof" into another route.
  for (std::string path : {"/a/./b/../c", "/buckets/7/.", "/buckets/7/../eof", "/x/%2E%2E/y"}) {
    server.clear_requests();
    auto reply = run(client.put(path).send());
    ASSERT_TRUE(reply) << reply.error().display();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/v0" + path);
  }
}

TEST_F(ClientTest, RedirectsGoOnlyToHttp) {
  FakeServer server;
  // Only an http or https location is followed; any other scheme fails with Kind::Redirect.
  server.on("GET", "/x").reply(Reply::redirect(302, "file:///etc/passwd"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  auto reply = run(client.get("/x").send());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Redirect) << reply.error().display();
}

TEST_F(ClientTest, TlsIsVerifiedAgainstTheConfiguredCa) {
  auto server = FakeServer::tls();
  server->on("GET", "/x").reply(Reply::text(200, "secure"));

  auto settings = fast_settings();
  settings.ca_pem = server->ca_pem();
  ApiClient trusted(io.get_executor(), server->base_url(), settings);
  auto reply = run(trusted.get("/x").send());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(run(reply->bytes()).value(), "secure");

  // The system's CAs know nothing of the test CA.
  ApiClient system(io.get_executor(), server->base_url(), fast_settings());
  auto refused = run(system.get("/x").send());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(ClientTest, AServerThatNeverAnswersHitsTheIdleTimeout) {
  FakeServer server;
  server.on("GET", "/hang").reply(Reply::never());
  ApiClient client(io.get_executor(), server.base_url(), short_timeouts());
  auto start = std::chrono::steady_clock::now();
  auto reply = run(client.get("/hang").send());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(),
            "error sending request for url (" + server.base_url() + "/hang): operation timed out");
  // The idle time-out is a lower bound on how long the failure takes; the 5 s bound only keeps the
  // test from hanging.
  EXPECT_GE(took, short_timeouts().idle_timeout);
  EXPECT_LT(took, 5s);
}

TEST_F(ClientTest, AHandshakeThatNeverEndsHitsTheConnectTimeout) {
  FakeServer::Options options;
  options.tls = true;
  options.hang_on_accept = true;
  FakeServer server(options);
  auto settings = short_timeouts();
  settings.ca_pem = server.ca_pem();
  // The fake server stalls right after accepting, so the TLS handshake never completes.
  settings.idle_timeout = 1h;  // only the connect timeout can end it
  ApiClient client(io.get_executor(), server.base_url(), settings);
  auto start = std::chrono::steady_clock::now();
  auto reply = run(client.get("/x").send());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::Request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ClientTest, ABodyCutOffIsABodyError) {
  FakeServer server;
  // The head arrives whole, then the body stops after 4 of its 10 bytes. send() succeeds, and only
  // the body read fails.
  server.on("GET", "/cut").reply(Reply::cut_off(200, "0123456789", 4));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  auto reply = run(client.get("/cut").send());
  ASSERT_TRUE(reply);
  auto body = run(reply->bytes());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpError::Kind::Body);
  EXPECT_TRUE(body.error().display().starts_with("request or response body error: "))
      << body.error().display();
}

TEST_F(ClientTest, ChunkedRepliesAreReadWhole) {
  FakeServer server;
  server.on("GET", "/c")
      .reply(Reply::chunked(200, {"{\"tok", "en\":", "\"t\"}"}).with_header("X-Kind", "pieces"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  auto reply = run(client.get("/c").send());
  ASSERT_TRUE(reply);
  // The header name is looked up without regard to case; the three chunks are joined in order.
  EXPECT_EQ(reply->header("x-kind"), "pieces");
  EXPECT_EQ(run(reply->bytes()).value(), R"({"token":"t"})");
}

// A body read whole stops at the limit (one announced beyond it is not read at all); a
// body read as a stream has no limit. The peer is seen to stop sending.
TEST_F(ClientTest, RepliesReadWholeAreBoundedAndStreamsAreNot) {
  // kLimit is 1 MiB and kHuge is 50 MiB, far beyond it. The limit is inclusive: a body of exactly
  // kLimit bytes reads whole, in both framings.
  constexpr std::uint64_t kLimit = 1 << 20;
  constexpr std::uint64_t kHuge = 50 << 20;
  FakeServer server;
  auto announced = GeneratedBody::padded("[", ' ', "]", kHuge);
  auto chunked = GeneratedBody::padded("[", ' ', "]", kHuge, true);
  server.on("GET", "/announced").reply(Reply::generated(200, announced));
  server.on("GET", "/chunked").reply(Reply::generated(200, chunked));
  server.on("GET", "/limit")
      .reply(Reply::generated(200, GeneratedBody::padded("[", ' ', "]", kLimit)));
  server.on("GET", "/limit-chunked")
      .reply(Reply::generated(200, GeneratedBody::padded("[", ' ', "]", kLimit, true)));
  auto streamed = GeneratedBody::padded("", 's', "", 8 * kLimit, true);
  server.on("GET", "/stream").reply(Reply::generated(200, streamed));
  auto settings = fast_settings();
  // Applies only to bytes(): a reply's body read whole.
  settings.max_reply_size = kLimit;
  ApiClient client(io.get_executor(), server.base_url(), settings);

  for (const std::string path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    auto reply = run(client.get(path).send());
    ASSERT_TRUE(reply) << reply.error().display();
    auto body = run(reply->bytes());
    // With Content-Length, the size announced beyond the limit is refused without reading the
    // body. With chunked framing, reading stops once the limit is passed. Both give the same error
    // text.
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, HttpError::Kind::Body);
    EXPECT_EQ(body.error().display(), "request or response body error for url (" +
                                          server.base_url() + path +
                                          "): the reply's body is larger than 1048576 bytes, the "
                                          "limit for a reply read whole");
  }
  // What left the server is what the sockets' buffers held, far from the whole body.
  EXPECT_LT(announced.sent_bytes(), 16u << 20);
  EXPECT_LT(chunked.sent_bytes(), 16u << 20);

  for (const std::string path : {"/limit", "/limit-chunked"}) {
    auto reply = run(client.get(path).send());
    ASSERT_TRUE(reply) << reply.error().display();
    auto body = run(reply->bytes());
    ASSERT_TRUE(body) << path << ": " << body.error().display();
    EXPECT_EQ(body->size(), kLimit);
  }

  // streaming() lifts the limit: 8 MiB, eight times max_reply_size, arrives through chunk().
  auto stream = run(client.get("/stream").streaming().send());
  ASSERT_TRUE(stream) << stream.error().display();
  std::uint64_t received = 0;
  for (;;) {
    auto piece = run(stream->chunk());
    ASSERT_TRUE(piece) << piece.error().display();
    if (!*piece) break;
    received += (*piece)->size();
  }
  EXPECT_EQ(received, 8 * kLimit);
}

TEST_F(ClientTest, ACancelledRequestEndsAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  FakeServer server;
  server.on("GET", "/hang").reply(Reply::never());
  server.on("GET", "/hang2").reply(Reply::never());
  auto settings = fast_settings();
  settings.idle_timeout = 1h;
  ApiClient client(io.get_executor(), server.base_url(), settings);

  // The loser of `||` is cancelled; the other side ends once the server holds the request.
  base::Event held;
  // Sets the event only once the server has logged the request, so the cancelled send was surely
  // in flight.
  std::thread holder([&] {
    EXPECT_TRUE(server.wait_for("GET", "/hang"));
    held.set();
  });
  auto start = std::chrono::steady_clock::now();
  auto raced = run([&]() -> asio::awaitable<bool> {
    http::Request request = client.get("/hang");
    auto send = request.send();
    auto wait = held.wait();
    auto r = co_await (std::move(send) || std::move(wait));
    // Index 1 means the event won and the send was cancelled; the 2 s bound shows cancellation did
    // not wait for the hour-long idle time-out.
    co_return r.index() == 1;
  }());
  holder.join();
  EXPECT_TRUE(raced);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A cancellation signal bound to the awaiting coroutine.
  asio::cancellation_signal stop;
  std::optional<base::Result<http::Response, HttpError>> result;
  auto send = [&]() -> asio::awaitable<void> {
    http::Request request = client.get("/hang2");
    result.emplace(co_await request.send());
  };
  // The signal's slot is bound to the detached coroutine, so emitting it cancels whatever that
  // coroutine is awaiting.
  asio::co_spawn(io, send(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  // Needed because the earlier run() left io stopped, and run_one on a stopped context returns at
  // once.
  io.restart();
  // The request is in flight once the server holds it; the signal is emitted on the
  // context's own thread, as the slot's handler must be.
  std::thread canceller([&] {
    EXPECT_TRUE(server.wait_for("GET", "/hang2"));
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  });
  while (!result) io.run_one();
  canceller.join();
  ASSERT_EQ(server.requests("GET", "/hang2").size(), 1u);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(),
            "error sending request for url (" + server.base_url() + "/hang2): request cancelled");
}

// The copy shares its original's connection pool: three requests through two objects use one
// connection.
TEST_F(ClientTest, ConnectionsArePooledAcrossCopies) {
  FakeServer server;
  server.on("GET", "/x").reply(Reply::text(200, "a"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  ApiClient copy = client;
  ASSERT_TRUE(run(client.get("/x").send()));
  ASSERT_TRUE(run(copy.get("/x").send()));
  ASSERT_TRUE(run(client.get("/x").send()));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(ClientTest, ShuttingTheRunTimeDownReleasesRequestsInFlight) {
  FakeServer server;
  server.on("GET", "/hang").reply(Reply::never());
  server.open_key(1, "k");
  bool finished = false;
  bool in_body = false;
  {
    // The context lives only in this scope, so its destruction tears down both detached coroutines
    // while they still wait.
    asio::io_context context;
    ApiClient client(context.get_executor(), server.base_url(), fast_settings());
    auto hang = [&]() -> asio::awaitable<void> {
      http::Request request = client.get("/hang");
      auto reply = co_await request.send();
      finished = true;
    };
    auto stream = [&]() -> asio::awaitable<void> {
      http::Request request = client.get("/buckets/1/k");
      request.streaming();
      auto reply = co_await request.send();
      if (reply) {
        in_body = true;
        auto chunk = co_await reply->chunk();
      }
      finished = true;
    };
    asio::co_spawn(context, hang(), asio::detached);
    asio::co_spawn(context, stream(), asio::detached);
    // Run until both requests are held by the server and the stream waits in its body; the
    // server's arrivals wake the context through a handler of their own.
    std::thread arrivals([&] {
      // The posted empty handler gives run_one_for something to return for, so the loop below
      // rechecks its condition after the server's arrivals.
      EXPECT_TRUE(server.wait_for_count(2, 10s));
      asio::post(context, [] {});
    });
    // Stops once the server holds both requests and the stream has reached its body, or when
    // run_one_for runs no handler within 10 s.
    while (!(in_body && server.requests().size() >= 2) && context.run_one_for(10s) > 0) {
    }
    arrivals.join();
    ASSERT_EQ(server.requests().size(), 2u);
    ASSERT_TRUE(in_body);
  }  // the coroutine frames die with the context, sending nothing
  // Neither coroutine resumed: their frames were destroyed, not completed with an error.
  EXPECT_FALSE(finished);
  // Tearing down sent no further request.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientTest, AnAbandonedBodyLeavesTheClientUsable) {
  FakeServer server;
  server.put_file(1, "big", std::string(8u << 20, 'b'));
  server.on("GET", "/small").reply(Reply::text(200, "ok"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  {
    // Only the first chunk of 8 MiB is read, then the Response is dropped with the rest of the
    // body still on its way.
    auto reply = run(client.get("/buckets/1/big").streaming().send());
    ASSERT_TRUE(reply);
    auto chunk = run(reply->chunk());
    ASSERT_TRUE(chunk && *chunk);
  }  // dropped half-way
  // The next request on the same client must succeed rather than find a handle or connection stuck
  // in the abandoned transfer.
  auto small = run(client.get("/small").send());
  ASSERT_TRUE(small) << small.error().display();
  EXPECT_EQ(run(small->bytes()).value(), "ok");
}

// A callback of curl that throws (an allocation failing in it) fails its request with
// what it threw; a socket or timer callback fails the requests under way. Either way the
// client serves the next request.
TEST_F(ClientTest, ACallbackThatThrowsFailsItsRequestAndTheClientGoesOn) {
  FakeServer server;
  server.on("GET", "/a").reply(Reply::text(200, "hello"));
  server.on("PUT", "/once").reply(Reply::empty(200));
  server.on("POST", "/moved").reply(Reply::redirect(307, "/api/v0/here"));
  server.on("POST", "/here").reply(Reply::empty(200));
  // One exchange: the head, then the whole body.
  const auto exchange = [this](http::Request request) -> base::Result<std::string, HttpError> {
    auto reply = run(request.send());
    if (!reply) return reply.error();
    return run(reply->bytes());
  };
  using Make = std::function<http::Request(const ApiClient&)>;
  const Make get = [](const ApiClient& c) { return c.get("/a"); };
  struct Case {
    const char* point;
    Make request;
    HttpError::Kind kind;
    // Empty marks a body error, whose url is nullopt; otherwise the error names the base URL plus
    // this path.
    std::string path;  // of the error's URL; none for a body error
  };
  const std::vector<Case> cases = {
      {"http header", get, HttpError::Kind::Request, "/a"},
      {"http body", get, HttpError::Kind::Body, ""},
      {"http progress", get, HttpError::Kind::Request, "/a"},
      {"http socket", get, HttpError::Kind::Request, "/a"},
      {"http timer", get, HttpError::Kind::Request, "/a"},
      {"http upload",
       [](const ApiClient& c) { return c.put("/once").at_most_once().body("piece"); },
       HttpError::Kind::Request, "/once"},
      // The error names the address the body was on its way to.
      {"http rewind",
       [](const ApiClient& c) { return c.post("/moved").at_most_once().body("piece"); },
       HttpError::Kind::Request, "/here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // A client of its own: its first request opens a connection, which curl gives the
    // socket callback.
    ApiClient client(io.get_executor(), server.base_url(), fast_settings());
    {
      // Makes the named point throw std::bad_alloc; the error's cause records the thrown type by
      // name.
      base::fault_point::Armed armed(c.point);
      auto failed = exchange(c.request(client));
      EXPECT_TRUE(armed.fired());
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind, c.kind) << failed.error().display();
      EXPECT_EQ(failed.error().url,
                c.path.empty() ? std::nullopt : std::optional(server.base_url() + c.path));
      EXPECT_EQ(failed.error().cause, "std::bad_alloc");
    }
    // Same client, no fault armed: the request must succeed despite the failure just before.
    auto after = exchange(get(client));
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(*after, "hello");
  }
}

// A stream held back for its reader (curl paused, then resumed, which hands the bytes it
// kept to the write callback at once): the write callback failing at its n-th call, for
// every n of the first forty, inside curl's resume or not, ends the stream with that error.
TEST_F(ClientTest, AStreamWhoseWriteCallbackThrowsEndsWithIt) {
  FakeServer server;
  const std::string content(2u << 20, 'b');
  server.put_file(1, "big", content);
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  const auto stream = [&]() -> base::Result<std::string, HttpError> {
    auto reply = run(client.get("/buckets/1/big").streaming().send());
    if (!reply) return reply.error();
    std::string received;
    for (;;) {
      auto chunk = run(reply->chunk());
      if (!chunk) return chunk.error();
      if (!*chunk) return received;
      received += **chunk;
    }
  };
  // Each n throws at the n-th call of the body write callback, covering calls inside curl's resume
  // and calls outside it.
  for (std::size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    base::fault_point::Armed armed("http body", n);
    auto failed = stream();
    EXPECT_TRUE(armed.fired());
    ASSERT_FALSE(failed) << "the stream ended whole";
    EXPECT_EQ(failed.error().kind, HttpError::Kind::Body);
    EXPECT_EQ(failed.error().cause, "std::bad_alloc");
  }
  // With no fault armed, the same stream arrives whole, so the failures above came from the armed
  // point alone.
  auto whole = stream();
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(*whole, content);
}

// --- error_from_response -----------------------------------------------------------------

struct ErrorCase {
  const char* name;
  Reply reply;
  std::string message;
};

TEST_F(ClientTest, ErrorRepliesBecomeServerErrors) {
  using namespace std::string_literals;
  // The message is the given prefix, ": " and the body decoded as in the charset tests. An
  // unparsable Content-Type is ignored, so its body is read as UTF-8 with a replacement. A body
  // that cannot be read whole gives a fixed text instead.
  const ErrorCase cases[] = {
      {"json body as sent", Reply::json(401, R"({"detail":"bad"})"),
       R"(Failed to authenticate: {"detail":"bad"})"},
      {"empty body", Reply::empty(401), "Failed to authenticate: "},
      {"utf-8 mark", Reply::bytes(401, "\xEF\xBB\xBFno", "text/plain"),
       "Failed to authenticate: no"},
      {"windows-1252", Reply::bytes(401, "caf\xE9", "text/plain; charset=windows-1252"),
       "Failed to authenticate: caf\xC3\xA9"},
      {"unknown label", Reply::bytes(401, "caf\xE9", "text/plain; charset=x-klingon"),
       "Failed to authenticate: caf\xEF\xBF\xBD"},
      {"unparsable type", Reply::bytes(401, "caf\xE9", "charset=windows-1252"),
       "Failed to authenticate: caf\xEF\xBF\xBD"},
      {"utf-16be mark", Reply::bytes(401, "\xFE\xFF\0o\0k"s, std::nullopt),
       "Failed to authenticate: ok"},
      {"cut off", Reply::cut_off(401, "0123456789", 3),
       "Failed to authenticate: No additional error information provided"},
  };
  FakeServer server;
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  for (const auto& c : cases) {
    // Replaces the previous case's rule on /e, so each request meets only its own reply.
    server.on("GET", "/e").reply(c.reply);
    auto reply = run(client.get("/e").send());
    ASSERT_TRUE(reply) << c.name;
    auto error = run(error_from_response(std::move(*reply), "Failed to authenticate"));
    const ServerError* server_error = error.server_error();
    ASSERT_NE(server_error, nullptr) << c.name;
    EXPECT_EQ(server_error->message, c.message) << c.name;
    EXPECT_EQ(server_error->status_code, 401) << c.name;
    // The url is taken from the Response: the base URL plus /e, since nothing here redirects.
    EXPECT_EQ(server_error->url, server.base_url() + "/e") << c.name;
  }
}

TEST_F(ClientTest, ServerErrorShowsItsMessageQuotedAndTheUrlAfterRedirects) {
  FakeServer server;
  server.on("GET", "/old").reply(Reply::redirect(302, "/api/v0/new"));
  server.on("GET", "/new").reply(Reply::json(401, R"({"a":"b\c"})"));
  ApiClient client(io.get_executor(), server.base_url(), fast_settings());
  // The redirect is followed first, so the 401 belongs to /new.
  auto reply = run(client.get("/old").send());
  ASSERT_TRUE(reply);
  auto error = run(error_from_response(std::move(*reply), "Failed to authenticate"));
  std::string url = server.base_url() + "/new";
  // The display form quotes the message with its quotes and backslashes escaped, then shows the
  // status and the quoted final URL. The {:?} form below lists the same three fields by name.
  EXPECT_EQ(error.display(), R"("Failed to authenticate: {\"a\":\"b\\c\"}": 401 ")" + url + "\"");
  EXPECT_EQ(
      fmt::format("{:?}", error),
      R"(ServerError { message: "Failed to authenticate: {\"a\":\"b\\c\"}", status_code: 401, url: ")" +
          url + "\" }");
}

}  // namespace
}  // namespace vornlib
