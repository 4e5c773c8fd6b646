// The Docker Engine API client: HTTP/1.1 over the engine's Unix socket, one connection
// per request, with the API version in every path.
//
//   auto client = Client::make(executor, *Settings::from_environment());
//   auto reply = co_await container_inspect(*client, container);   // api.h
//
// The endpoints the agent calls have their functions in api.h, which build the paths;
// `request`, `stream`, `upload` and `upgrade` are what those functions send through.
//
// Replies with a failure status become EngineError Status with the engine's message.
// Typed reading of the replies' JSON is the caller's: the client hands over bytes, body
// streams, JSON record streams and output frames (stream.h).
//
// The version: DOCKER_API_VERSION when set; otherwise, on the client's first request,
// the lower of `max_api_version` and the Api-Version the engine reports on GET /_ping
// (an engine that speaks 1.41 refuses 1.44). Copies of a client share the negotiated
// version; a client may be used from several coroutines and threads at once.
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
#include "engine/encoding.h"
#include "engine/error.h"
#include "engine/request.h"
#include "engine/stream.h"

namespace base {
class Clock;
}

namespace engine {

struct Settings {
  // The engine's Unix socket.
  std::string socket_path = "/var/run/docker.sock";
  // A fixed API version ("1.41"): no negotiation.
  std::optional<std::string> api_version;
  // The highest version negotiation picks.
  std::string max_api_version = "1.44";
  // Bounds connecting, sending the request and receiving the reply's head; a streamed
  // body or a hijacked connection is read and written without a bound.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(120);
  // A reply that `request` reads whole (inspections, listings) fails when its body is
  // longer, before more than this is read; streams are not bounded.
  std::size_t max_reply_size = 16 * 1024 * 1024;
  // The longest output frame an attach, exec start or logs stream may carry: the readers
  // of those streams are made with it (FrameReader), and a header that announces more
  // ends the stream with a Protocol error before any of the frame is read.
  std::size_t max_frame_size = kDefaultMaxFrameSize;
  // The clock the time-out is measured on (the system's when null); it must outlive the
  // client.
  base::Clock* clock = nullptr;

  // DOCKER_HOST ("unix:///path"; unset or empty: the default socket) and
  // DOCKER_API_VERSION. Other schemes, a socket path too long for a Unix socket or a
  // malformed version fail here.
  static base::Result<Settings, EngineError> from_environment();
  // Only the DOCKER_HOST value, for `from_environment` and tests.
  static base::Result<std::string, EngineError> socket_path_of_host(std::string_view host);
};

struct StreamResponse {
  ResponseHead head;
  std::unique_ptr<ByteReader> body;
};

// A connection that the engine took over after `101 UPGRADED` (attach, exec start). The
// output carries what the engine sent, from the first byte after the reply's head; the
// input is the container's (or exec's) standard input.
struct UpgradedConnection {
  ResponseHead head;
  std::unique_ptr<ByteReader> output;
  std::unique_ptr<ByteWriter> input;
  // When the engine closed the connection; null where the transport cannot tell.
  std::shared_ptr<const HangUpProbe> hang_up = nullptr;
};

class Client {
 public:
  // Checks the settings; connects nothing (an engine that is not running shows at the
  // first request).
  static base::Result<Client, EngineError> make(boost::asio::any_io_executor executor,
                                                Settings settings);

  // A request whose whole reply body is read (at most Settings::max_reply_size bytes).
  boost::asio::awaitable<base::Result<Response, EngineError>> request(Request request);
  // A request whose reply body is handed over as a stream once the head has come.
  boost::asio::awaitable<base::Result<StreamResponse, EngineError>> stream(Request request);
  // A request whose body, of exactly `body_size` bytes, is read from `body` while it is
  // sent (the request's own body is not used), so that it is never held whole; the
  // whole reply body is read. The time-out bounds connecting and sending the head, and
  // then the wait for the reply's head, not the body in between. A source that ends
  // early or gives more is an error of the request; a source's own error comes back
  // as it is. When the engine answers with a failure before it has read the whole body,
  // that answer is the error.
  boost::asio::awaitable<base::Result<Response, EngineError>> upload(Request request,
                                                                     ByteReader& body,
                                                                     std::uint64_t body_size);
  // A request that upgrades the connection ("Connection: Upgrade", "Upgrade: tcp").
  boost::asio::awaitable<base::Result<UpgradedConnection, EngineError>> upgrade(Request request);

  // The version in the paths, negotiated on first use.
  boost::asio::awaitable<base::Result<std::string, EngineError>> api_version();

  // Whether the engine is Podman's Docker-compatible service, which names its own API
  // version ("Libpod-Api-Version") in the head of every reply but a connection it takes
  // over: as the replies so far told, or GET /_ping when there was none yet.
  boost::asio::awaitable<base::Result<bool, EngineError>> is_podman();

  const Settings& settings() const;

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace engine
