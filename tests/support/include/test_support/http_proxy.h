// An HTTP proxy on the loopback interface, for the tests of the proxies a client takes
// from its environment: it takes requests in absolute form ("GET http://host:port/path
// HTTP/1.1"), records each one's method and URL, and forwards it to its origin over a
// connection of its own, handing the origin's reply back as it came. One request per
// connection to the origin; the client's connection is closed after each reply. No
// CONNECT (https through the proxy): those get 501.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class HttpProxy {
 public:
  HttpProxy();
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  // "http://127.0.0.1:PORT": the value of a proxy variable.
  std::string url() const;
  // The requests taken so far, as "METHOD URL" in arrival order.
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace test_support
