/*
 * Speaks the Docker-compatible engine API over a Unix socket and opens a new connection for every
 * exchange. Every versioned path gets "/v{version}" in front. The version comes from the settings,
 * or is negotiated once from a GET /_ping and cached in the shared State under its mutex. The same
 * State notes from reply heads whether the engine is Podman. Connecting, sending and reading a
 * reply's head run under the request time-out. The body is then read whole (capped at
 * `max_reply_size`), handed out as a stream, or split into raw halves for a connection the engine
 * takes over. A failure status becomes an EngineError carrying the engine's own message.
 */
#include "engine/client.h"

#include <fmt/format.h>
#include <sys/un.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/debug.h"
#include "base/log.h"
#include "base/pieces.h"
#include "base/timeout.h"
#include "http.h"
#include "json/reader.h"
#include "transport.h"

namespace engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "provider::engine::docker";
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
// Enough for any error body the engine sends; the rest of a longer one is not read.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// The pieces in which a streamed request body is read and sent.
constexpr std::size_t kUploadPiece = 64 * 1024;

// The defaulted `<=>` compares `major` first and `minor` second, so 1.9 < 1.10 < 2.0.
struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  auto operator<=>(const Version&) const = default;
};

// Accepts exactly "digits.digits", so "1.43" gives {1, 43}, while "1", "1.", ".4", "1.2.3" and
// "v1.4" give nullopt.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  unsigned* part = &v.major;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A part is refused once it is over 100000 before its next digit, which keeps it far below
      // the `unsigned` maximum.
      if (*part > 100000) return std::nullopt;
      *part = *part * 10 + static_cast<unsigned>(c - '0');
      digits = true;
    } else if (c == '.' && part == &v.major && digits) {
      part = &v.minor;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  // The text must have reached the minor part with at least one digit in it.
  if (part != &v.minor || !digits) return std::nullopt;
  return v;
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

}  // namespace

// Prefers the string under "message" in a JSON body, so {"message":"no such container"} gives "no
// such container". Otherwise it uses the body with trailing newlines, CRs and spaces cut, so
// "oops\r\n" gives "oops". An empty or all-blank body gives `reason`.
std::string error_message(std::string_view body, std::string_view reason) {
  if (auto value = json::parse(body)) {
    if (const auto* message = value->find("message")) {
      if (const auto* text = message->if_string()) return *text;
    }
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.remove_suffix(1);
  }
  if (body.empty()) return std::string(reason);
  return std::string(body);
}

namespace {

// Folds ASCII letters only; all other bytes are compared unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A sent request and its reply's head, with the connection to read the rest from.
struct Exchange {
  std::unique_ptr<Transport> transport;
  ResponseReader reader;
  ResponseHead head;
};

}  // namespace

// Header names are matched case-insensitively, and the first match wins.
const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_no_case(key, name)) return &value;
  }
  return nullptr;
}

base::Result<std::string, EngineError> Settings::socket_path_of_host(std::string_view host) {
  if (host.empty()) return std::string(kDefaultSocket);
  if (host.substr(0, kUnixScheme.size()) != kUnixScheme) {
    return EngineError::invalid_host(std::string(host), "only unix:// sockets are supported");
  }
  std::string path(host.substr(kUnixScheme.size()));
  if (path.empty()) return EngineError::invalid_host(std::string(host), "no socket path");
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return EngineError::invalid_host(std::string(host), "the socket path is too long");
  }
  if (path.find('\0') != std::string::npos) {
    return EngineError::invalid_host(std::string(host), "the socket path has a NUL byte");
  }
  return path;
}

base::Result<Settings, EngineError> Settings::from_environment() {
  Settings settings;
  const char* host = std::getenv("DOCKER_HOST");
  // An unset DOCKER_HOST counts as empty, giving the default socket.
  auto path = socket_path_of_host(host ? host : "");
  if (!path) return path.error();
  settings.socket_path = std::move(*path);
  // An empty DOCKER_API_VERSION counts as unset. The value's format is checked later, by
  // `Client::make`.
  if (const char* version = std::getenv("DOCKER_API_VERSION"); version && *version) {
    settings.api_version = version;
  }
  return settings;
}

struct Client::State {
  asio::any_io_executor executor;
  Settings settings;
  std::mutex mutex;  // guards negotiated and podman
  // Set once by the first negotiation to finish and never changed afterwards.
  std::optional<std::string> negotiated;
  // Whether a reply's head named Podman's API version: none before the first reply. (The
  // head of a connection it takes over names none.)
  std::optional<bool> podman;

  void note_head(const ResponseHead& head) {
    const bool libpod = head.header("Libpod-Api-Version") != nullptr;
    // The head of a connection taken over names no API version on either engine: it tells
    // nothing. (This client asks every such connection with an upgrade.)
    if (!libpod && head.status == 101) return;
    std::lock_guard lock(mutex);
    // Once true it stays true. A head without the header only turns "unknown" into false.
    podman = podman.value_or(false) || libpod;
  }

  std::string subject(Method method, std::string_view target) const {
    return fmt::format("{} {}", method_text(method), target);
  }

  // Runs `step` within the request time-out.
  template <class T>
  asio::awaitable<base::Result<T, EngineError>> bounded(
      asio::awaitable<base::Result<T, EngineError>> step, std::string subject) {
    // A step cancelled by the time-out may still end with a value of its own; it came too
    // late all the same.
    auto limited = base::with_timeout(*settings.clock, settings.request_timeout, std::move(step));
    // An empty outcome means the time-out came first.
    auto outcome = co_await std::move(limited);
    if (outcome) co_return std::move(*outcome);
    co_return EngineError::timeout(std::move(subject), settings.request_timeout.count());
  }

  // A connection with `bytes` sent on it.
  asio::awaitable<base::Result<std::unique_ptr<Transport>, EngineError>> connect_and_send(
      std::string bytes, std::string subject) {
    // A fresh connection per exchange, so nothing is shared between requests.
    auto transport = co_await connect_unix(executor, settings.socket_path);
    if (!transport) co_return EngineError::connect(settings.socket_path, transport.error());
    auto sent = co_await write_all(**transport, bytes, subject);
    if (!sent) co_return sent.error();
    co_return std::move(*transport);
  }

  // The reply's head, read on a connection whose request has been sent.
  asio::awaitable<base::Result<std::unique_ptr<Exchange>, EngineError>> receive(
      std::unique_ptr<Transport> transport, std::string subject) {
    ResponseReader reader(subject);
    auto head = co_await reader.read_head(*transport);
    if (!head) co_return head.error();
    // Every head read, whatever its status, tells `podman` what it knows.
    note_head(*head);
    co_return std::make_unique<Exchange>(
        Exchange{std::move(transport), std::move(reader), std::move(*head)});
  }

  // Connects, sends and reads the reply's head, within the request time-out.
  asio::awaitable<base::Result<std::unique_ptr<Exchange>, EngineError>> exchange(
      std::string bytes, std::string subject) {
    // Connecting, sending and reading the head run as one step, so a single time-out bounds all
    // three.
    auto run = [this](std::string bytes, std::string subject)
        -> asio::awaitable<base::Result<std::unique_ptr<Exchange>, EngineError>> {
      auto transport = co_await connect_and_send(std::move(bytes), subject);
      if (!transport) co_return transport.error();
      co_return co_await receive(std::move(*transport), std::move(subject));
    };
    // `subject` is copied into `run` here and only moved into `bounded` after, so both get it.
    auto step = run(std::move(bytes), subject);
    co_return co_await bounded(std::move(step), std::move(subject));
  }

  // The failure status as an error, with the engine's message from the body.
  asio::awaitable<EngineError> status_error(Exchange& ex) {
    std::string body;
    std::array<char, 4096> buffer;
    // Can overshoot the limit by up to one buffer. A read error just ends the loop, and the
    // message is built from what arrived.
    while (body.size() < kErrorBodyLimit) {
      auto n = co_await ex.reader.read_body(*ex.transport, buffer);
      if (!n || *n == 0) break;
      body.append(buffer.data(), *n);
    }
    co_return EngineError::status(ex.reader.subject(), ex.head.status,
                                  error_message(body, ex.head.reason));
  }

  // The request's path with the API version in front, and with its query.
  struct Target {
    std::string path;
    std::string with_query;
  };
  asio::awaitable<base::Result<Target, EngineError>> target_of(const Request& request) {
    auto version = co_await api_version();
    if (!version) co_return version.error();
    // With version "1.43" and path "/containers/abc/json" this gives "/v1.43/containers/abc/json".
    // The path without the query names the request in errors.
    std::string path = "/v" + *version + request.path;
    std::string with_query = path + query_string(request.query);
    co_return Target{std::move(path), std::move(with_query)};
  }

  asio::awaitable<base::Result<std::unique_ptr<Exchange>, EngineError>> send(const Request& request,
                                                                             const Headers& extra) {
    auto target = co_await target_of(request);
    if (!target) co_return target.error();
    auto bytes = serialize_request(request, target->with_query, extra);
    if (!bytes) co_return bytes.error();
    co_return co_await exchange(std::move(*bytes), subject(request.method, target->path));
  }

  // The reply's body read whole (at most Settings::max_reply_size bytes), or the failure
  // status as an error.
  asio::awaitable<base::Result<Response, EngineError>> whole_reply(Exchange& e) {
    if (!is_success(e.head.status)) co_return co_await status_error(e);
    const std::size_t limit = settings.max_reply_size;
    auto too_large = [&] {
      return EngineError::protocol(
          e.reader.subject(),
          fmt::format("the reply to {} is larger than {} bytes, the limit for a reply read whole",
                      e.reader.subject(), limit));
    };
    // A length announced beyond the limit fails before a byte of the body is read.
    if (const std::string* length = e.head.header("Content-Length")) {
      std::uint64_t announced = 0;
      // Only an announced length that overflows or exceeds the limit fails here. One that does not
      // parse is left to the body reader.
      auto parsed = std::from_chars(length->data(), length->data() + length->size(), announced);
      if (parsed.ec == std::errc::result_out_of_range ||
          (parsed.ec == std::errc() && announced > limit)) {
        co_return too_large();
      }
    }
    base::Pieces body;
    std::array<char, 16 * 1024> buffer;
    while (true) {
      auto n = co_await e.reader.read_body(*e.transport, buffer);
      if (!n) co_return n.error();
      if (*n == 0) break;
      // Written as a subtraction so the check cannot overflow. With a limit of 10, 8 bytes held
      // and 3 read, 3 > 2 fails. `body.size()` never passes `limit`.
      if (*n > limit - body.size()) co_return too_large();
      body.append(std::string(buffer.data(), *n));
    }
    Response response{std::move(e.head), std::move(body).join()};
    co_return response;
  }

  // The request's head, then the body from `body`, then the reply's head.
  asio::awaitable<base::Result<std::unique_ptr<Exchange>, EngineError>> send_streamed(
      const Request& request, ByteReader& body, std::uint64_t body_size) {
    auto target = co_await target_of(request);
    if (!target) co_return target.error();
    const std::string name = subject(request.method, target->path);
    auto head = serialize_head(request, target->with_query, {}, body_size);
    if (!head) co_return head.error();
    auto connecting = connect_and_send(std::move(*head), name);
    // Only connecting and sending the head are bounded. The body loop below runs without the
    // time-out.
    auto transport = co_await bounded(std::move(connecting), name);
    if (!transport) co_return transport.error();

    std::vector<char> buffer(kUploadPiece);
    std::uint64_t sent = 0;
    for (;;) {
      auto n = co_await body.read_some(std::span<char>(buffer));
      if (!n) co_return n.error();
      if (*n == 0) break;
      // With `body_size` 100, 90 sent and 20 read, 20 > 10 fails before any excess is written.
      if (*n > body_size - sent) {
        co_return EngineError::invalid_request(
            fmt::format("the body of {} is longer than the {} bytes announced", name, body_size));
      }
      auto written = co_await write_all(**transport, std::string_view(buffer.data(), *n), name);
      if (!written) {
        // An engine that refuses the request answers and closes without reading the rest:
        // its answer says more than the broken write.
        auto answering = receive(std::move(*transport), name);
        auto answer = co_await bounded(std::move(answering), name);
        // A failure status is returned as the Exchange, so `whole_reply` turns it into the
        // engine's own error. A success, or no answer, leaves the write error.
        if (answer && !is_success((*answer)->head.status)) co_return std::move(*answer);
        co_return written.error();
      }
      sent += *n;
    }
    // A reader that ends early is refused after the head has already announced the full length.
    if (sent != body_size) {
      co_return EngineError::invalid_request(fmt::format(
          "the body of {} ended after {} of the {} bytes announced", name, sent, body_size));
    }
    auto receiving = receive(std::move(*transport), name);
    co_return co_await bounded(std::move(receiving), name);
  }

  // GET /_ping, unversioned, as the engine answers it whatever versions it speaks; a
  // failure status is an error.
  asio::awaitable<base::Result<std::unique_ptr<Exchange>, EngineError>> ping() {
    Request ping{Method::Get, "/_ping"};
    // The target is fixed at "/_ping" instead of going through `target_of`, so the ping needs no
    // version and negotiation cannot loop on itself.
    auto bytes = serialize_request(ping, "/_ping", {});
    if (!bytes) co_return bytes.error();
    auto ex = co_await exchange(std::move(*bytes), subject(ping.method, "/_ping"));
    if (!ex) co_return ex.error();
    if (!is_success((*ex)->head.status)) co_return co_await status_error(**ex);
    co_return std::move(*ex);
  }

  asio::awaitable<base::Result<bool, EngineError>> is_podman() {
    {
      std::lock_guard lock(mutex);
      if (podman) co_return *podman;
    }
    // The negotiation of the version, where it is still to come, pings and tells it too.
    if (!settings.api_version) {
      auto version = co_await api_version();
      if (!version) co_return version.error();
      std::lock_guard lock(mutex);
      // The negotiating ping's head has been through `note_head` by now.
      if (podman) co_return *podman;
    }
    auto ex = co_await ping();
    if (!ex) co_return ex.error();
    std::lock_guard lock(mutex);
    co_return podman.value_or(false);
  }

  asio::awaitable<base::Result<std::string, EngineError>> api_version() {
    // A configured version is used as given and never checked against the engine.
    if (settings.api_version) co_return *settings.api_version;
    {
      std::lock_guard lock(mutex);
      if (negotiated) co_return *negotiated;
    }
    auto ex = co_await ping();
    if (!ex) co_return ex.error();
    std::string chosen = settings.max_api_version;
    if (const std::string* reported = (*ex)->head.header("Api-Version")) {
      auto engine = parse_version(*reported);
      if (!engine) {
        co_return EngineError::protocol(
            (*ex)->reader.subject(),
            fmt::format("the engine reports the API version {}", base::dbg(*reported)));
      }
      // The lower of the engine's version and the maximum: with maximum "1.43", a report of "1.41"
      // gives "1.41", "1.45" gives "1.43", and no header gives "1.43". The dereference relies on
      // `make` having checked `max_api_version`.
      if (*engine < *parse_version(settings.max_api_version)) chosen = *reported;
    }
    VORN_DEBUG(kLogTarget, "Using Docker Engine API version {}", chosen);
    std::lock_guard lock(mutex);
    // Keeping the first value stored means every caller uses one version, even when several
    // negotiated at once.
    if (!negotiated) negotiated = chosen;
    co_return *negotiated;
  }
};

base::Result<Client, EngineError> Client::make(asio::any_io_executor executor, Settings settings) {
  // Both versions must parse before the client exists, which the negotiation's dereference depends
  // on.
  if (settings.api_version && !parse_version(*settings.api_version)) {
    return EngineError::invalid_api_version(*settings.api_version);
  }
  if (settings.clock == nullptr) settings.clock = &base::real_clock();
  if (!parse_version(settings.max_api_version)) {
    return EngineError::invalid_api_version(settings.max_api_version);
  }
  if (auto path = Settings::socket_path_of_host(std::string(kUnixScheme) + settings.socket_path);
      !path) {
    return path.error();
  }
  auto state = std::make_shared<State>();
  state->executor = std::move(executor);
  state->settings = std::move(settings);
  return Client(std::move(state));
}

const Settings& Client::settings() const { return state_->settings; }

asio::awaitable<base::Result<std::string, EngineError>> Client::api_version() {
  return state_->api_version();
}

asio::awaitable<base::Result<bool, EngineError>> Client::is_podman() { return state_->is_podman(); }

asio::awaitable<base::Result<Response, EngineError>> Client::request(Request request) {
  // The copy holds the State for the rest of the call, across its suspensions.
  auto state = state_;
  auto ex = co_await state->send(request, {});
  if (!ex) co_return ex.error();
  co_return co_await state->whole_reply(**ex);
}

asio::awaitable<base::Result<Response, EngineError>> Client::upload(Request request,
                                                                    ByteReader& body,
                                                                    std::uint64_t body_size) {
  auto state = state_;
  auto ex = co_await state->send_streamed(request, body, body_size);
  if (!ex) co_return ex.error();
  // A failure status, including one sent while the body was still going, becomes an error here.
  co_return co_await state->whole_reply(**ex);
}

asio::awaitable<base::Result<StreamResponse, EngineError>> Client::stream(Request request) {
  auto state = state_;
  auto ex = co_await state->send(request, {});
  if (!ex) co_return ex.error();
  Exchange& e = **ex;
  if (!is_success(e.head.status)) co_return co_await state->status_error(e);
  // The head is copied for the reply, while the transport and reader move into the body reader
  // that the caller reads the rest from.
  ResponseHead head = e.head;
  co_return StreamResponse{std::move(head),
                           body_reader(std::move(e.transport), std::move(e.reader))};
}

asio::awaitable<base::Result<UpgradedConnection, EngineError>> Client::upgrade(Request request) {
  auto state = state_;
  // Asks for the upgrade. The engine's answer is checked below.
  static const Headers kUpgrade = {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}};
  auto ex = co_await state->send(request, kUpgrade);
  if (!ex) co_return ex.error();
  Exchange& e = **ex;
  // The engine hijacks the connection after 101, or after 200 when it was asked without
  // an upgrade; either way the bytes after the head are the stream.
  if (e.head.status != 101 && e.head.status != 200) {
    // A failure status carries the engine's message. Any other 2xx besides 200 is reported as a
    // protocol error.
    if (!is_success(e.head.status)) co_return co_await state->status_error(e);
    co_return EngineError::protocol(e.reader.subject(),
                                    fmt::format("the engine did not take over the connection "
                                                "(status {})",
                                                e.head.status));
  }
  // The probe is taken from the transport before the transport is split into halves.
  auto hang_up = e.transport->hang_up_probe();
  auto halves = e.transport->split();
  if (!halves) co_return EngineError::io(e.reader.subject(), halves.error());
  std::string subject = e.reader.subject();
  UpgradedConnection upgraded{
      std::move(e.head),
      raw_reader(std::move(halves->first), e.reader.take_buffered(), std::move(subject)),
      raw_writer(std::move(halves->second)), std::move(hang_up)};
  co_return upgraded;
}

}  // namespace engine
