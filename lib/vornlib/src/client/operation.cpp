/*
 * Sends a request once, waits for its reply and turns it into a VornLibError result: a transport
 * HttpError is wrapped as it is, and a status failing the chosen StatusTest goes to
 * error_from_response with the caller's context. Both send_checked overloads differ only in the
 * request they take and share the same status test, while send_expecting_success and read_body
 * build on that result or on a reply's bytes.
 */
#include "client/operation.h"

namespace vornlib::client {

namespace asio = boost::asio;

namespace {

// The send starts only when `sending` is awaited below, since an Asio awaitable does not run until
// it is awaited.
asio::awaitable<base::Result<http::Response, VornLibError>> checked(
    asio::awaitable<base::Result<http::Response, HttpError>> sending, StatusTest test,
    std::string_view context) {
  auto reply = co_await std::move(sending);
  if (!reply) {
    VornLibError error(reply.error());
    co_return error;
  }
  std::uint16_t status = reply->status();
  // Status 204, for example, passes Success but fails Exactly200.
  bool passed = test == StatusTest::Exactly200 ? status == 200 : status >= 200 && status <= 299;
  if (!passed) {
    http::Response response = std::move(*reply);
    // The failing reply is moved in whole, so error_from_response may read its body to build the
    // error.
    VornLibError error = co_await error_from_response(std::move(response), context);
    co_return error;
  }
  http::Response response = std::move(*reply);
  co_return response;
}

}  // namespace

asio::awaitable<base::Result<http::Response, VornLibError>> send_checked(http::Request request,
                                                                         StatusTest test,
                                                                         std::string_view context) {
  // `context` is a view held in the frame of `checked`, so its text must outlive the await.
  return checked(request.send(), test, context);
}

asio::awaitable<base::Result<http::Response, VornLibError>> send_checked(
    const http::PreparedRequest& request, StatusTest test, std::string_view context) {
  return checked(request.send(), test, context);
}

asio::awaitable<base::Result<void, VornLibError>> send_expecting_success(http::Request request,
                                                                         std::string_view context) {
  auto reply = co_await send_checked(std::move(request), StatusTest::Success, context);
  if (!reply) {
    VornLibError error = reply.error();
    co_return error;
  }
  co_return base::Result<void, VornLibError>();
}

asio::awaitable<base::Result<std::string, VornLibError>> read_body(http::Response& response) {
  auto body = co_await response.bytes();
  if (!body) {
    VornLibError error(body.error());
    co_return error;
  }
  std::string text = std::move(*body);
  co_return text;
}

HttpError decode_error(std::string cause) {
  // No URL is attached: the failure lies in the reply's content, not in reaching a server.
  return HttpError{HttpError::Kind::Decode, std::nullopt, std::move(cause)};
}

}  // namespace vornlib::client
