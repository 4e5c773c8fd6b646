// The common steps of every server operation: send once, test the status, turn a failed
// status into the ServerError of error_from_response.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "base/result.h"
#include "vornlib/client.h"

namespace vornlib::client {

enum class StatusTest {
  Exactly200,  // only 200 passes
  Success,     // 200 to 299 pass
};

// Sends `request`; a transport failure is HttpError, a status failing `test` the
// ServerError with `context` (a text that outlives the operation).
boost::asio::awaitable<base::Result<http::Response, VornLibError>> send_checked(
    http::Request request, StatusTest test, std::string_view context);
boost::asio::awaitable<base::Result<http::Response, VornLibError>> send_checked(
    const http::PreparedRequest& request, StatusTest test, std::string_view context);

// As send_checked with any 2xx passing; the reply is released unread.
boost::asio::awaitable<base::Result<void, VornLibError>> send_expecting_success(
    http::Request request, std::string_view context);

// The whole body of a reply, as the "error decoding response body" or body error it gives.
boost::asio::awaitable<base::Result<std::string, VornLibError>> read_body(http::Response& response);

// The decoding error of a JSON reply that did not read as the expected type.
HttpError decode_error(std::string cause);

}  // namespace vornlib::client
