// A small fake of the Docker Engine API on a Unix socket, for the paths a real engine
// cannot show (a GPU that answers, a failing removal, an engine error at start).
//
//   test_support::FakeEngine engine;                      // socket in a private folder
//   engine.on("POST", "/containers/create", EngineReply::json(201, R"({"Id":"c1"})"));
//   engine.on("GET", "/containers/*/logs",
//             EngineReply::chunked(200, {engine_frame(1, "GPU 0: ...\n")}));
//   ... the code under test talks to engine.socket_path() ...
//   auto creates = engine.requests("POST", "/containers/create");
//   engine.wait_for("POST", "/containers/*/start");       // arrived (not yet answered)
//
// Paths in routes and recorded requests are without the version prefix ("/v1.44"); a
// route's "*" stands for one segment. GET /_ping answers with the Api-Version header;
// an unrouted request gets 404 {"message":"page not found"}. Each connection carries one
// request and is closed after its reply. Each connection is served on a thread of its
// own, so a reply that blocks holds up no other.
//
// Thread-safety: the engine serves on threads of its own; every member may be called from
// any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/generated_body.h"

namespace test_support {

struct EngineRequest {
  std::string method;
  std::string target;   // as sent, version prefix and query included
  std::string path;     // without the version prefix and the query
  std::string version;  // "1.44", empty without a prefix
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;  // name without case
};

struct EngineReply {
  int status = 200;
  std::string content_type = "application/json";
  // More lines of the reply's head (not for a reply taken over).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent chunked, one chunk per element, each written on its own (body then unused).
  std::vector<std::string> chunks;
  bool chunked = false;
  // A body made while it is sent (body and chunks then unused).
  std::optional<GeneratedBody> generated;
  // For a chunked reply: called after `chunks` have gone out, for one chunk more each
  // time, until it gives none; then the reply ends. It may block (on the engine's own
  // thread), so that a body comes when the test says.
  std::function<std::optional<std::string>()> more;
  // The connection is the function's once the request is read: it writes the reply
  // itself (a 101 head and frames, say), may read what the client sends after, and the
  // connection is closed when it returns (every other field then unused). It runs on the
  // engine's own thread and may block there.
  std::function<void(int fd)> take_over;
  // Sent as soon as the head has arrived, the body left unread (and unrecorded), then the
  // connection closed: an engine that refuses a request before taking its body. For
  // replies given to on() as they are, not made by a handler.
  bool before_body = false;

  static EngineReply json(int status, std::string body);
  // The engine's error body: {"message": text}.
  static EngineReply error(int status, std::string_view message);
  static EngineReply empty(int status);
  static EngineReply chunked_reply(int status, std::vector<std::string> chunks,
                                   std::string content_type = "application/json");
  static EngineReply generated_reply(int status, GeneratedBody body);
  static EngineReply taken_over(std::function<void(int fd)> take_over);
};

// Writes all of `bytes` to a connection that a reply took over; false when it broke.
bool engine_write(int fd, std::string_view bytes);

// One frame of a multiplexed output stream: kind (1 stdout, 2 stderr), three zero
// bytes, the big-endian length, the payload.
std::string engine_frame(int kind, std::string_view payload);

class FakeEngine {
 public:
  using Handler = std::function<EngineReply(const EngineRequest&)>;

  explicit FakeEngine(std::string api_version = "1.44");
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& socket_path() const;
  // "unix://" + socket_path(), for DOCKER_HOST.
  std::string host() const;

  // Every later reply's head carries this line, the ping's included, but a reply taken over
  // (as Podman's service names its own API version, "Libpod-Api-Version", in each).
  void add_head_line(const std::string& name, const std::string& value);
  // No head lines from here on but the engine's own.
  void clear_head_lines();

  // Replaces the route of `method` and `path`.
  void on(std::string method, std::string path, EngineReply reply);
  void on(std::string method, std::string path, Handler handler);

  // Every request so far except the pings, in arrival order.
  std::vector<EngineRequest> requests() const;
  std::vector<EngineRequest> requests(std::string_view method, std::string_view path) const;
  // "METHOD /path" of each request so far except the pings.
  std::vector<std::string> request_lines() const;
  // How many times GET /_ping was asked.
  std::size_t pings() const;
  void clear_requests();
  // Waits until a request for `method` and `path` (route pattern) has arrived, at most
  // `timeout`; the `nth` such request (counted from 0).
  std::optional<EngineRequest> wait_for(
      std::string_view method, std::string_view path, std::size_t nth = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
