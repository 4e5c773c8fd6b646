// A proxy on a Unix socket between a client and a Docker Engine (the real one, or the fake),
// which relays every connection byte for byte, half-closes included, until a rule cuts it:
// a connection whose request matches is closed on both sides once the reply has carried a
// given number of bytes past its head (the hijacked stream of an attach or exec start, or
// a body with its chunk framing).
//
//   test_support::EngineProxy proxy(engine_socket);
//   proxy.cut_after("POST", "/containers/*/attach", 65536);
//   ... the code under test talks to proxy.socket_path() ...
//   proxy.wait_for_cuts(1);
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
#include <string>

namespace test_support {

class EngineProxy {
 public:
  explicit EngineProxy(std::string upstream_socket);
  ~EngineProxy();
  EngineProxy(const EngineProxy&) = delete;
  EngineProxy& operator=(const EngineProxy&) = delete;

  const std::string& socket_path() const;

  // Every later connection whose request is `method` on `path` is cut once its reply has
  // carried `bytes` bytes past the head; replaces the rule for the same method and path.
  void cut_after(std::string method, std::string path, std::uint64_t bytes);
  // No rule any more: connections opened from now on are relayed whole.
  void clear_rules();

  // How many connections were cut so far.
  std::size_t cuts() const;
  // Waits until `n` connections have been cut, at most `timeout`.
  bool wait_for_cuts(std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
