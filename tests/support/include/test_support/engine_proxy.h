// A proxy on a Unix socket between a client and a Docker Engine (the real one, or the fake),
// which relays every connection byte for byte, half-closes included, until a rule cuts it:
// a connection whose request matches is closed on both sides once the reply has carried a
// given number of bytes past its head (the hijacked stream of an attach or exec start, or
// a body with its chunk framing), there or at the end of the output frame that byte lies
// in. It keeps what it relayed: each request and the bytes of its reply past the head.
//
//   test_support::EngineProxy proxy(engine_socket);
//   proxy.cut_after("POST", "/containers/*/attach", 65536, test_support::CutAt::FrameEnd);
//   ... the code under test talks to proxy.socket_path() ...
//   proxy.wait_for_cuts(1);
//   auto attaches = proxy.relayed("POST", "/containers/*/attach");
//
// Paths are routes as the fake engine's: without the version prefix and the query, "*"
// for one segment. Each connection is relayed on a thread of its own; the proxy closes
// every connection still open when it goes.
//
// Thread-safety: every member may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Where a rule cuts: right after its byte, or at the end of the output frame (8-byte
// header, big-endian length) that holds its byte, so that the stream ends between frames.
// Frames are followed on hijacked streams only (attach, exec start), not in a chunked body.
enum class CutAt { Byte, FrameEnd };

// One connection the proxy relayed: its request and how much of the reply came past the
// head, up to now.
struct RelayedRequest {
  std::string method;
  std::string path;   // without the version prefix
  std::string query;  // undecoded
  std::uint64_t reply_bytes = 0;
  bool cut = false;
  // When the rule cut it (the system clock's reading as the proxy closed both sides).
  std::optional<std::chrono::system_clock::time_point> cut_at;
};

class EngineProxy {
 public:
  explicit EngineProxy(std::string upstream_socket);
  ~EngineProxy();
  EngineProxy(const EngineProxy&) = delete;
  EngineProxy& operator=(const EngineProxy&) = delete;

  const std::string& socket_path() const;

  // Every later connection whose request is `method` on `path` is cut once its reply has
  // carried `bytes` bytes past the head (or at the end of the frame that holds the last of
  // them); replaces the rule for the same method and path. With `times`, only the next
  // that many such connections are cut, the later ones relayed whole.
  void cut_after(std::string method, std::string path, std::uint64_t bytes,
                 CutAt where = CutAt::Byte, std::optional<std::size_t> times = std::nullopt);
  // No rule any more: connections opened from now on are relayed whole.
  void clear_rules();

  // The connections relayed so far whose request was `method` on `path` (a route), in the
  // order they came.
  std::vector<RelayedRequest> relayed(std::string_view method, std::string_view path) const;

  // How many connections were cut so far.
  std::size_t cuts() const;
  // The bytes past the head of every reply relayed so far: what the engine served.
  std::uint64_t reply_bytes() const;
  // Waits until `n` connections have been cut, at most `timeout`.
  bool wait_for_cuts(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until `n` connections with a request `method` on `path` have come, at most
  // `timeout`.
  bool wait_for_relayed(std::string_view method, std::string_view path, std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
