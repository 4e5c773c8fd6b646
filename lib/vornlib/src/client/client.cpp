/*
 * Builds the address of the server, the client's own version and the requests an ApiClient sends
 * to that server, and turns a failed reply into a library error. The address comes from an
 * environment variable if it is set, otherwise from the compiled-in host, and it is read once per
 * process. Each request URL is the client's base with its trailing slashes removed, one '/', and
 * the path with its leading slashes removed. error_from_response reads the reply's status, URL and
 * Content-Type before awaiting its body.
 */
#include "vornlib/client.h"

#include <cstdlib>

#include "client/charset.h"

#ifndef VORN_SERVER_HOST
#define VORN_SERVER_HOST "api.vorncompute.example"
#endif

namespace vornlib {

namespace {

// Together with the trimmed base this gives exactly one separator, so "jobs" and "//jobs" both
// yield base + "/jobs".
std::string_view without_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

std::string default_server_address() {
  return std::string("https://") + VORN_SERVER_HOST + ":8000/api/v0";
}

const std::string& server_base_url() {
  // The lambda runs on the first call only, so a later change to the variable is not seen.
  static const std::string address = [] {
    const char* value = std::getenv("VORN_COMPUTE_SERVER_ADDRESS");
    return value ? std::string(value) : default_server_address();
  }();
  return address;
}

const base::Version& client_version() {
  static const base::Version version = [] {
    base::Version v;
    v.major = 0;
    v.minor = 28;
    v.patch = 0;
    return v;
  }();
  return version;
}

ApiClient::ApiClient(boost::asio::any_io_executor executor, std::string_view server_address,
                     http::Settings settings)
    : http_client_(std::move(executor), std::move(settings)), base_url_(server_address) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string ApiClient::url_for(std::string_view path) const {
  std::string url = base_url_;
  url += '/';
  url += without_leading_slashes(path);
  return url;
}

http::Request ApiClient::get(std::string_view path) const {
  return http::Request(http_client_, http::Method::Get, url_for(path));
}

http::Request ApiClient::post(std::string_view path) const {
  return http::Request(http_client_, http::Method::Post, url_for(path));
}

http::Request ApiClient::put(std::string_view path) const {
  return http::Request(http_client_, http::Method::Put, url_for(path));
}

boost::asio::awaitable<VornLibError> error_from_response(http::Response response,
                                                         std::string_view context) {
  ServerError error;
  error.status_code = response.status();
  error.url = response.url();
  auto content_type = response.header("Content-Type");
  // A body that fails to read falls back to the fixed text instead of failing the error itself.
  auto body = co_await response.bytes();
  std::string text = body ? client::charset::decode_reply_text(
                                *body, content_type ? std::optional<std::string_view>(*content_type)
                                                    : std::nullopt)
                          : std::string("No additional error information provided");
  // For example, context "submit job" and body "quota exceeded" give "submit job: quota exceeded".
  error.message = std::string(context) + ": " + text;
  co_return VornLibError(std::move(error));
}

}  // namespace vornlib
