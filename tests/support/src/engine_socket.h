// What the fake engine and the engine proxy share: a listening Unix socket in a private
// folder, and how they read an engine request's target (the path without the version
// prefix, and routes in which "*" stands for one segment).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support::detail {

struct EngineTarget {
  std::string path;     // without the version prefix and the query
  std::string version;  // "1.44", empty without a prefix
  std::string query;    // after "?", undecoded
};

inline EngineTarget split_engine_target(std::string_view target) {
  EngineTarget out;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    out.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  if (target.starts_with("/v")) {
    auto slash = target.find('/', 1);
    out.version =
        std::string(target.substr(2, slash == std::string_view::npos ? slash : slash - 2));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  out.path = std::string(target);
  return out;
}

// Whether `path` is one of the route `pattern`'s.
inline bool route_matches(std::string_view pattern, std::string_view path) {
  while (true) {
    auto p_end = pattern.find('/', 1);
    auto s_end = path.find('/', 1);
    std::string_view p = pattern.substr(0, p_end);
    std::string_view s = path.substr(0, s_end);
    if (p != "/*" && p != s) return false;
    if (p == "/*" && s.size() < 2) return false;
    if (p_end == std::string_view::npos || s_end == std::string_view::npos) {
      return p_end == std::string_view::npos && s_end == std::string_view::npos;
    }
    pattern = pattern.substr(p_end);
    path = path.substr(s_end);
  }
}

// A socket listening at "docker.sock" in a new folder of the temporary directory whose
// name begins with `prefix`, each connection served by `serve` on a thread of its own
// (which then closes it). The threads of connections that have ended are joined at the
// next accept: a test that polls the engine opens thousands of connections, and each
// thread left unjoined would keep its stack. Stopping wakes the accept, then joins the
// rest: `serve` must end by itself, or when `wake` (given to stop) tells it to.
class PrivateListener {
 public:
  PrivateListener(const std::string& prefix, std::function<void(int fd)> serve);
  ~PrivateListener() { stop(); }
  PrivateListener(const PrivateListener&) = delete;
  PrivateListener& operator=(const PrivateListener&) = delete;

  const std::string& path() const { return path_; }
  void stop(const std::function<void()>& wake = {});

 private:
  void accept_loop();

  std::function<void(int)> serve_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;  // guards connections_ and stopping_
  std::vector<Connection> connections_;
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace test_support::detail
