// The client against the fake engine on a Unix socket: version negotiation, paths, error
// bodies, hijacked connections, the request time-out and the reply bounds.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "engine/client.h"
#include "test_support/engine_script.h"
#include "test_support/fake_engine.h"
#include "test_support/scoped_env.h"

namespace engine {
namespace {

namespace asio = boost::asio;
using testing::frame;
using testing::run;

using test_support::EngineReply;
using test_support::EngineRequest;
using test_support::FakeEngine;

Settings settings_of(const FakeEngine& engine) {
  Settings s;
  s.socket_path = engine.socket_path();
  return s;
}

// "METHOD target" of each request but the pings, version prefix and query as sent.
std::vector<std::string> targets(const FakeEngine& engine) {
  std::vector<std::string> out;
  for (const EngineRequest& r : engine.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// Reads what the client sends until it closes its side.
std::string read_to_close(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ClientVersion, NegotiatesTheLowerOfOursAndTheEnginesOnce) {
  struct Case {
    std::string engine;
    std::string chosen;
  };
  for (const auto& c :
       std::vector<Case>{{"1.41", "1.41"}, {"1.45", "1.44"}, {"1.44", "1.44"}, {"1.9", "1.9"}}) {
    FakeEngine fake(c.engine);
    fake.on("GET", "/containers/json", EngineReply::json(200, "[]"));
    asio::io_context io;
    auto client = Client::make(io.get_executor(), settings_of(fake));
    ASSERT_TRUE(client);
    auto copy = *client;
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      Request list{Method::Get, "/containers/json", {{"all", "true"}}};
      auto first = co_await client->request(list);
      auto second = co_await copy.request(list);
      co_return first&& second && first->body == "[]";
    }());
    EXPECT_TRUE(ok) << c.engine;
    const std::string listed = "GET /v" + c.chosen + "/containers/json?all=true";
    EXPECT_EQ(fake.pings(), 1u) << c.engine;
    EXPECT_EQ(targets(fake), (std::vector<std::string>{listed, listed})) << c.engine;
  }
}

TEST(ClientVersion, FixedVersionSkipsThePing) {
  FakeEngine fake("1.41");
  fake.on("POST", "/containers/*/kill", EngineReply::empty(204));
  asio::io_context io;
  auto settings = settings_of(fake);
  settings.api_version = "1.40";
  auto client = Client::make(io.get_executor(), settings);
  ASSERT_TRUE(client);
  auto version = run(io, client->api_version());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "1.40");
  auto reply =
      run(io, client->request({Method::Post, "/containers/abc%2Fx/kill", {{"signal", "KILL"}}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(fake.pings(), 0u);
  EXPECT_EQ(targets(fake),
            std::vector<std::string>{"POST /v1.40/containers/abc%2Fx/kill?signal=KILL"});
}

TEST(ClientSettings, FromTheEnvironment) {
  struct Case {
    std::string host;
    std::string path;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"", "/var/run/docker.sock"},
      {"unix:///tmp/x/docker.sock", "/tmp/x/docker.sock"},
      {"tcp://127.0.0.1:2375", ""},
      {"npipe:////./pipe/docker_engine", ""},
      {"unix://", ""},
      {"unix://" + std::string(120, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto path = Settings::socket_path_of_host(c.host);
    if (c.path.empty()) {
      ASSERT_FALSE(path) << c.host;
      EXPECT_EQ(path.error().kind(), EngineError::Kind::InvalidHost);
    } else {
      ASSERT_TRUE(path) << c.host;
      EXPECT_EQ(*path, c.path);
    }
  }
  auto settings = [] {
    test_support::ScopedEnv env;
    env.set("DOCKER_HOST", "unix:///tmp/y.sock").set("DOCKER_API_VERSION", "1.41");
    return Settings::from_environment();
  }();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->socket_path, "/tmp/y.sock");
  EXPECT_EQ(settings->api_version, std::optional<std::string>("1.41"));
  EXPECT_EQ(settings->request_timeout, std::chrono::seconds(120));

  asio::io_context io;
  Settings bad;
  bad.api_version = "1.41/../../x";
  auto refused = Client::make(io.get_executor(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::InvalidApiVersion);
}

TEST(ClientErrors, FailureStatusCarriesTheEnginesMessage) {
  FakeEngine fake("1.41");
  fake.on("GET", "/plain", EngineReply::json(500, "page not found\n"));
  fake.on("GET", "/containers/x/json",
          EngineReply::json(404, "{\"message\":\"No such container: x\"}\n"));
  asio::io_context io;
  auto client = *Client::make(io.get_executor(), settings_of(fake));
  auto missing = run(io, client.request({Method::Get, "/containers/x/json"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Status);
  EXPECT_EQ(missing.error().status_code(), 404u);
  EXPECT_EQ(missing.error().display(),
            "Docker Engine responded with status code 404: No such container: x");
  EXPECT_EQ(missing.error().subject(), "GET /v1.41/containers/x/json");

  auto plain = run(io, client.stream({Method::Get, "/plain"}));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(),
            "Docker Engine responded with status code 500: page not found");
}

// Gives `content` in reads of at most 1000 bytes.
class PieceSource final : public ByteReader {
 public:
  explicit PieceSource(std::string content) : content_(std::move(content)) {}
  asio::awaitable<base::Result<std::size_t, EngineError>> read_some(std::span<char> out) override {
    std::size_t n = std::min({out.size(), std::size_t{1000}, content_.size() - at_});
    std::copy_n(content_.data() + at_, n, out.data());
    at_ += n;
    co_return n;
  }

 private:
  std::string content_;
  std::size_t at_ = 0;
};

// A streamed body goes out whole behind its announced length; a source that gives less or
// more than announced fails the request rather than sending a body of another length.
TEST(ClientUpload, TheBodyGoesOutAsItIsReadAndMustMatchItsLength) {
  FakeEngine fake("1.41");
  fake.on("PUT", "/containers/c1/archive", EngineReply::json(200, "{}"));
  asio::io_context io;
  auto client = *Client::make(io.get_executor(), settings_of(fake));
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + " ";
  struct Case {
    std::uint64_t announced;
    bool ok;
  };
  for (const Case& c : {Case{content.size(), true}, Case{content.size() + 1, false},
                        Case{content.size() - 1, false}}) {
    SCOPED_TRACE(c.announced);
    PieceSource source(content);
    Request put{Method::Put, "/containers/c1/archive", {{"path", "/"}}};
    put.content_type = "application/x-tar";
    auto sent = run(io, client.upload(put, source, c.announced));
    EXPECT_EQ(sent.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(targets(fake).back(), "PUT /v1.41/containers/c1/archive?path=%2F");
      EXPECT_TRUE(fake.requests().back().body == content);
    } else {
      EXPECT_EQ(sent.error().kind(), EngineError::Kind::InvalidRequest);
    }
  }
}

// An engine that answers a failure and closes before it has read the body: its answer is
// the error, not the broken write.
TEST(ClientUpload, AnEarlyRefusalIsTheError) {
  FakeEngine fake("1.41");
  EngineReply refusal = EngineReply::error(404, "No such container: c1");
  refusal.before_body = true;
  fake.on("PUT", "/containers/c1/archive", refusal);
  asio::io_context io;
  auto settings = settings_of(fake);
  settings.api_version = "1.41";
  auto client = *Client::make(io.get_executor(), settings);
  PieceSource source(std::string(16 * 1024 * 1024, 'x'));
  auto sent =
      run(io, client.upload({Method::Put, "/containers/c1/archive"}, source, 16 * 1024 * 1024));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(),
            "Docker Engine responded with status code 404: No such container: c1");
}

TEST(ClientErrors, EngineNotRunning) {
  asio::io_context io;
  Settings settings;
  settings.socket_path = "/tmp/vorn-no-engine-here/docker.sock";
  auto client = Client::make(io.get_executor(), settings);
  ASSERT_TRUE(client) << "made without connecting";
  auto listed = run(io, client->request({Method::Get, "/containers/json"}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::Connect);
  EXPECT_EQ(listed.error().display(),
            "Cannot connect to the Docker Engine at unix:///tmp/vorn-no-engine-here/docker.sock: "
            "No such file or directory");
}

TEST(ClientUpgrade, HijackedStreamKeepsBytesReadPastTheHeadAndHalfCloses) {
  FakeEngine fake("1.41");
  std::string received;
  fake.on("POST", "/containers/c/attach", [&](const EngineRequest& request) {
    EXPECT_EQ(request.header("Connection"), "Upgrade");
    EXPECT_EQ(request.header("Upgrade"), "tcp");
    return EngineReply::taken_over([&](int fd) {
      // The head and the first frames in one write: the client reads them together.
      test_support::engine_write(
          fd,
          "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
          "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n" +
              frame(1, "early") + frame(2, "warn"));
      // Echo the input until the client's half-close, then answer and close.
      received = read_to_close(fd);
      test_support::engine_write(fd, frame(1, "got:" + received));
    });
  });
  asio::io_context io;
  auto client = *Client::make(io.get_executor(), settings_of(fake));
  auto frames = run(io, [&]() -> asio::awaitable<std::vector<OutputFrame>> {
    std::vector<OutputFrame> out;
    Request attach{Method::Post, "/containers/c/attach", {{"stream", "true"}, {"stdin", "true"}}};
    auto up = co_await client.upgrade(std::move(attach));
    EXPECT_TRUE(up) << up.error().display();
    if (!up) co_return out;
    EXPECT_EQ(up->head.status, 101u);
    FrameReader reader(std::move(up->output), false);
    for (int i = 0; i < 2; ++i) out.push_back(**co_await reader.next());
    auto wrote = co_await up->input->write_all("ping\n");
    EXPECT_TRUE(wrote);
    EXPECT_FALSE(up->input->shutdown());
    while (true) {
      auto next = co_await reader.next();
      EXPECT_TRUE(next);
      if (!next || !*next) break;
      out.push_back(**next);
    }
    co_return out;
  }());
  EXPECT_EQ(received, "ping\n");
  EXPECT_EQ(frames, (std::vector<OutputFrame>{{FrameKind::Stdout, "early"},
                                              {FrameKind::Stderr, "warn"},
                                              {FrameKind::Stdout, "got:ping\n"}}));
  EXPECT_EQ(targets(fake).back(), "POST /v1.41/containers/c/attach?stream=true&stdin=true");
}

// The engine's close of a hijacked connection shows at once (HangUpProbe), ahead of all it
// sent before, which still comes whole: an engine that shuts its sending side down and
// reads on, and one that closes once the client has half-closed (the client's own
// half-close is no close of the engine's). The probe outlives both halves.
TEST(ClientUpgrade, TheEnginesCloseShowsBeforeWhatItSentIsRead) {
  std::vector<std::string> sent;
  for (int i = 0; i < 16; ++i) sent.emplace_back(1000, static_cast<char>('a' + i % 26));
  std::string frames;
  for (const auto& payload : sent) frames += frame(1, payload);
  for (const bool reads_on : {true, false}) {
    SCOPED_TRACE(reads_on ? "it shuts its sending down and reads on"
                          : "it closes after the client's half-close");
    FakeEngine fake("1.41");
    std::promise<void> shut;
    fake.on("POST", "/exec/e/start", EngineReply::taken_over([&](int fd) {
              test_support::engine_write(fd,
                                         "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\n"
                                         "Upgrade: tcp\r\n\r\n");
              if (reads_on) {
                char go = 0;
                (void)::recv(fd, &go, 1, MSG_WAITALL);
              }
              test_support::engine_write(fd, frames);
              if (reads_on) {
                ::shutdown(fd, SHUT_WR);
                shut.set_value();
              }
              // Closed once the client has half-closed its side (or gone).
              (void)read_to_close(fd);
            }));
    asio::io_context io;
    auto client = *Client::make(io.get_executor(), settings_of(fake));
    auto read = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
      Request start{Method::Post, "/exec/e/start"};
      auto up = co_await client.upgrade(std::move(start));
      EXPECT_TRUE(up) << up.error().display();
      if (!up) co_return std::vector<std::string>{};
      const auto hang_up = up->hang_up;
      EXPECT_NE(hang_up, nullptr);
      if (hang_up == nullptr) co_return std::vector<std::string>{};
      EXPECT_FALSE(hang_up->hung_up());
      if (reads_on) {
        auto wrote = co_await up->input->write_all("g");
        EXPECT_TRUE(wrote);
        shut.get_future().wait();
      } else {
        EXPECT_FALSE(up->input->shutdown());
        up->input.reset();
        // The engine closes when it has read the half-close: waited for (the bound only
        // stops a broken test), nothing of the output read.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!hang_up->hung_up() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      EXPECT_TRUE(hang_up->hung_up());
      std::vector<std::string> payloads;
      {
        FrameReader reader(std::move(up->output), false);
        while (true) {
          auto next = co_await reader.next();
          EXPECT_TRUE(next);
          if (!next || !*next) break;
          payloads.push_back((*next)->payload);
        }
      }
      if (up->input) {
        // The engine's close of its side leaves the client's own to write on.
        EXPECT_FALSE(up->input->shutdown());
        up->input.reset();
      }
      EXPECT_TRUE(hang_up->hung_up());
      co_return payloads;
    }());
    EXPECT_EQ(read, sent);
  }
}

// The time-out on a virtual clock: it ends a request whose head does not come, and
// leaves a streamed body that takes longer alone.
TEST(ClientTimeout, BoundsTheHeadButNotTheStreamedBody) {
  FakeEngine fake("1.41");
  // Never answers; ends when the client drops the connection.
  fake.on("POST", "/containers/c/silent",
          EngineReply::taken_over([](int fd) { read_to_close(fd); }));
  std::promise<void> go;  // set: send the rest
  EngineReply wait = EngineReply::chunked_reply(200, {"first"});
  wait.more = [rest = std::make_shared<std::optional<std::string>>("last"),
               sent = go.get_future().share()]() -> std::optional<std::string> {
    sent.wait();
    return std::exchange(*rest, std::nullopt);
  };
  fake.on("POST", "/containers/c/wait", wait);
  asio::io_context io;
  base::VirtualClock clock;
  auto settings = settings_of(fake);
  settings.api_version = "1.41";  // no ping: the only timed wait is the request's own
  settings.clock = &clock;
  auto client = *Client::make(io.get_executor(), settings);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto silent =
      asio::co_spawn(io, client.request({Method::Post, "/containers/c/silent"}), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(silent.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto timed_out = silent.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), EngineError::Kind::Timeout);
  EXPECT_EQ(timed_out.error().display(),
            "Timeout error: no reply from the Docker Engine within 120 s");

  std::promise<void> first_read;
  // A named coroutine function: the closure must outlive the coroutine, which runs on
  // the other thread.
  auto read_body = [&]() -> asio::awaitable<std::string> {
    Request wait{Method::Post, "/containers/c/wait"};
    auto response = co_await client.stream(std::move(wait));
    if (!response) co_return response.error().display();
    std::array<char, 64> buffer;
    auto first = co_await response->body->read_some(buffer);
    if (!first) co_return first.error().display();
    std::string all(buffer.data(), *first);
    first_read.set_value();
    auto rest = co_await read_to_end(*response->body);
    co_return rest ? all + *rest : rest.error().display();
  };
  auto body = asio::co_spawn(io, read_body(), asio::use_future);
  first_read.get_future().wait();
  EXPECT_EQ(clock.sleepers(), 0u) << "the body is read without a time limit";
  clock.advance(std::chrono::minutes(10));
  go.set_value();
  EXPECT_EQ(body.get(), "firstlast");

  work.reset();
  io.stop();
  runner.join();
}

// Replies read whole (inspections, listings) stop at the limit, one announced beyond it
// before a byte of its body is read; streams and the archive a caller takes whole do not.
// The engine is seen to stop sending.
TEST(ClientLimits, RepliesReadWholeAreBoundedAndStreamsAreNot) {
  constexpr std::uint64_t kLimit = 1 << 20;
  constexpr std::uint64_t kHuge = 50 << 20;
  using test_support::EngineReply;
  using test_support::GeneratedBody;
  test_support::FakeEngine engine;
  auto listing = GeneratedBody::padded("[", ' ', "]", kHuge);
  auto inspect = GeneratedBody::padded(R"({"Id":"c1","pad":")", 'x', R"("})", kHuge, true);
  engine.on("GET", "/containers/json", EngineReply::generated_reply(200, listing));
  engine.on("GET", "/containers/c1/json", EngineReply::generated_reply(200, inspect));
  engine.on("GET", "/containers/c2/json",
            EngineReply::generated_reply(200, GeneratedBody::padded("{", ' ', "}", kLimit, true)));
  engine.on("GET", "/containers/c1/archive",
            EngineReply::generated_reply(200, GeneratedBody::padded("", 't', "", 4 * kLimit)));
  engine.on(
      "GET", "/containers/c1/logs",
      EngineReply::generated_reply(200, GeneratedBody::padded("", 'l', "", 8 * kLimit, true)));
  asio::io_context io;
  Settings settings;
  settings.socket_path = engine.socket_path();
  settings.max_reply_size = kLimit;
  auto client = *Client::make(io.get_executor(), settings);

  for (const std::string path : {"/containers/json", "/containers/c1/json"}) {
    SCOPED_TRACE(path);
    auto reply = run(io, client.request({Method::Get, path}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), EngineError::Kind::Protocol);
    EXPECT_EQ(reply.error().display(),
              "Invalid reply from the Docker Engine: the reply to GET /v1.44" + path +
                  " is larger than 1048576 bytes, the limit for a reply read whole");
  }
  EXPECT_LT(listing.sent_bytes(), 16u << 20);
  EXPECT_LT(inspect.sent_bytes(), 16u << 20);

  auto at_limit = run(io, client.request({Method::Get, "/containers/c2/json"}));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->body.size(), kLimit);

  // A container's archive is a stream: copies take it piece by piece.
  auto archive = run(io, client.stream({Method::Get, "/containers/c1/archive"}));
  ASSERT_TRUE(archive) << archive.error().display();
  auto whole = run(io, read_to_end(*archive->body));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->size(), 4 * kLimit);

  auto logs = run(io, client.stream({Method::Get, "/containers/c1/logs"}));
  ASSERT_TRUE(logs) << logs.error().display();
  auto all = run(io, read_to_end(*logs->body));
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->size(), 8 * kLimit);
}

}  // namespace
}  // namespace engine
