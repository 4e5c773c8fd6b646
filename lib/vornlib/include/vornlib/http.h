// The HTTP client under the server API: libcurl's multi interface driven by the Asio run
// time. It moves bytes and reports transport failures; what a status means is the API
// layer's business (an error status is a successful exchange here).
//
//   http::Client client(executor);                   // one pool, shared by copies
//   auto reply = co_await http::Request(client, http::Method::Post, url)
//                    .bearer_auth(token).json(body).send();
//   if (reply) { reply->status(); co_await reply->bytes(); }
//
// Every awaitable here honours Asio's per-operation cancellation (a bound cancellation
// slot, or the loser of `a || b`): the transfer is abandoned at once and the operation
// ends with an error whose cause is "request cancelled".
//
// Thread-safety: a Client and copies of it may be used from any thread at once. A Request
// and a Response belong to one coroutine at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vornlib/http_error.h"

namespace vornlib::http {

enum class Method { Get, Post, Put };

// The proxies requests go through, taken from the environment as curl takes them, but
// read once (proxies_from_environment) and handed to curl with every request, so that
// curl never reads the environment itself: it would at every request. A variable set to
// the empty text counts as unset, as it does for curl.
struct Proxies {
  std::string http;   // http_proxy (curl takes no HTTP_PROXY)
  std::string https;  // https_proxy, else HTTPS_PROXY
  std::string all;    // all_proxy, else ALL_PROXY: for a scheme without a proxy of its own
  // no_proxy, else NO_PROXY: the hosts reached without a proxy, as curl reads the list.
  std::string no_proxy;

  // The proxy for a URL of `scheme` ("http" or "https"); empty: none.
  const std::string& for_scheme(std::string_view scheme) const;
  bool operator==(const Proxies&) const = default;
};

// The proxy variables of the environment as they are now.
Proxies proxies_from_environment();
// This process's, read once as it starts (before main).
const Proxies& process_proxies();

// Settings of one client. The defaults are the production values; tests shorten the times.
struct Settings {
  // Time to set up a connection (TCP and TLS handshake).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A request that is not a stream fails when nothing at all has been sent or received
  // for this long (a server or a half-open connection that never answers).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Pooled connections unused for this long are closed instead of reused.
  std::chrono::seconds pool_idle{90};
  // TCP keep-alive probes on every connection, so a dead peer of a stream is noticed.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{15};
  // Redirects are followed up to this many; never from https to http, and never to
  // another origin (scheme, host or port) for a request that carries a body or
  // credentials (a POST or PUT, an Authorization header, a user in the URL).
  long max_redirects = 10;
  // PEM text of the CAs to trust instead of the system's (tests with a CA of their own).
  std::optional<std::string> ca_pem;
  // A streamed body stops being read from the connection while this many bytes wait
  // for the consumer.
  std::size_t stream_buffer_limit = 256 * 1024;
  // A body read whole (Response::bytes) that is longer fails with a body error; one that
  // announces a longer Content-Length fails before any of it is read. Streams read with
  // chunk() have no such bound.
  std::size_t max_reply_size = 16 * 1024 * 1024;
  // The proxies; a redirect to another scheme keeps the request's proxy.
  Proxies proxies = process_proxies();
};

struct Core;
struct Transfer;
struct Outgoing;

// A handle to one HTTP client and its connection pool; copies share both.
class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, Settings settings = {});
  const Settings& settings() const;

 private:
  friend class Request;
  friend class PreparedRequest;
  std::shared_ptr<Core> core_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Response;

// A request under construction. Building never fails; whatever is wrong with the URL, a
// header or the body is reported by send() as a builder error before anything is sent.
class Request {
 public:
  Request(Client client, Method method, std::string url);

  Request& header(std::string name, std::string value);
  // Authorization: Bearer <token>. A request with it follows no redirect to another
  // origin.
  Request& bearer_auth(std::string_view token);
  // The body bytes exactly as given, with no Content-Type.
  Request& body(std::string bytes);
  // A JSON text body; adds Content-Type "application/json" unless one is set.
  Request& json(std::string text);
  // The body will be read as a stream: no idle time-out applies.
  Request& streaming();
  // The request goes out at most once: the client never sends it again by itself, as it
  // otherwise does when a pooled connection closes after the request and before any
  // answer. For a request the server may have acted on then (a piece appended, an end
  // marked); send() fails instead, with `sent` true when the whole request went out.
  Request& at_most_once();

  // Sends the request once and completes when the final reply's head has arrived
  // (after redirects). The path goes as it is: no "." or ".." segment is resolved.
  boost::asio::awaitable<base::Result<Response, HttpError>> send();

 private:
  friend class PreparedRequest;
  // What this request sends, made for curl (its body moved into it), or the builder
  // error that keeps it from being sent.
  base::Result<std::shared_ptr<const Outgoing>, HttpError> outgoing();
  // Sends `outgoing` on the client's connections.
  static boost::asio::awaitable<base::Result<Response, HttpError>> send_outgoing(
      std::shared_ptr<Core> core,
      base::Result<std::shared_ptr<const Outgoing>, HttpError> outgoing);

  Client client_;
  Method method_;
  std::string url_;
  Headers headers_;
  std::optional<std::string> body_;
  bool streaming_ = false;
  bool at_most_once_ = false;
};

// A request made once and sent as it is again and again (a poll): its URL read, its
// header fields checked and made into the lines curl sends, and its body held, once, so
// that a send only hands them to curl. What is wrong with it every send reports, as
// Request::send does. Copies share what was made; any thread may send at once.
class PreparedRequest {
 public:
  explicit PreparedRequest(Request request);

  // As Request::send.
  boost::asio::awaitable<base::Result<Response, HttpError>> send() const;

 private:
  std::shared_ptr<Core> core_;
  // What it sends, or why it cannot be sent: small, as what is sent at every poll is.
  std::shared_ptr<const Outgoing> outgoing_;
  std::shared_ptr<const HttpError> error_;
};

// A reply whose head has arrived; the body is read through it. Dropping it releases the
// transfer (a body still arriving is abandoned and its connection closed).
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The URL the reply came from, after redirects.
  const std::string& url() const;
  const Headers& headers() const;
  // The first value of a header (name compared without case).
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body as it arrived, or nullopt at its end.
  boost::asio::awaitable<base::Result<std::optional<std::string>, HttpError>> chunk();
  // The rest of the body, at most Settings::max_reply_size bytes.
  boost::asio::awaitable<base::Result<std::string, HttpError>> bytes();

 private:
  friend class Request;
  explicit Response(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace vornlib::http
