// The server API client: where the server is, the connection every request goes through,
// the signed-in session, and the turning of an error reply into an error value.
//
// Thread-safety: ApiClient and ApiSession are never changed after they are made; copies
// share one HTTP client and its connection pool and may be used from any thread at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/semver.h"
#include "vornlib/error.h"
#include "vornlib/http.h"

namespace vornlib {

// The server address of this process: VORN_COMPUTE_SERVER_ADDRESS exactly as set (empty
// included), else "https://<built-in host>:8000/api/v0". Read once, on first use.
const std::string& server_base_url();

// The built-in address, used when VORN_COMPUTE_SERVER_ADDRESS is not set.
std::string default_server_address();

// This client's version, 0.28.0.
const base::Version& client_version();

// The server address and one HTTP client. Copies share the HTTP client.
class ApiClient {
 public:
  // Cannot fail: an address that is no URL makes every request fail with "builder error".
  ApiClient(boost::asio::any_io_executor executor, std::string_view server_address,
            http::Settings settings = {});

  // The address with every trailing "/" removed.
  const std::string& base_url() const { return base_url_; }
  const http::Client& http_client() const { return http_client_; }

  // Requests to base_url, "/" and `path` without its leading "/"s.
  http::Request get(std::string_view path) const;
  http::Request post(std::string_view path) const;
  http::Request put(std::string_view path) const;

  // base_url, "/" and `path` without its leading "/"s.
  std::string url_for(std::string_view path) const;

 private:
  http::Client http_client_;
  std::string base_url_;
};

// A signed-in connection: the client and the bearer token exactly as the server issued it.
struct ApiSession {
  ApiClient client;
  std::string token;
};

// The ServerError for a reply whose status failed an operation's test: `context`, ": " and
// the body as text (see the charset rules in the implementation), the status and the URL
// the reply came from. A body that cannot be read gives "No additional error information
// provided".
boost::asio::awaitable<VornLibError> error_from_response(http::Response response,
                                                         std::string_view context);

}  // namespace vornlib
