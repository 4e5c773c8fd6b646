#include "test_support/fake_server.h"

#include "test_support/test_ca.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
// Completion token that makes each awaited operation hand back its error code in a tuple instead
// of throwing, which is why every co_await below checks its error first.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Case-insensitive ASCII comparison used for header names; strings of different lengths fail
// before any character is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The server runs inside the tests' own process: what the agent's children get of that
// process must be the agent's alone, so none of the server's sockets goes with them.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

bool path_matches(const std::vector<std::string>& pattern, std::string_view path) {
  auto segments = path_segments(path);
  if (segments.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != segments[i]) return false;
  }
  return true;
}

// One stored object in a bucket. Uploaded pieces are kept only when keep_pieces is set, but pieces
// added by the test helpers are always kept.
struct KeyState {
  std::vector<std::string> pieces;
  bool eof = false;
  // When set, a stream of this key is cut off once it has sent this many bytes.
  std::optional<std::size_t> break_after;
  // End marks that took effect, and pieces that came after the first of them.
  std::size_t eofs = 0;
  std::size_t late_pieces = 0;
};

// The map sorts keys by name, so order keeps them in first-use order for listings and keys().
struct Bucket {
  std::vector<std::string> order;
  std::map<std::string, KeyState> keys;

  // Creates the key on first use. Every caller that goes through here, including a stream's
  // polling loop, therefore creates it. Lookups that must not create use keys.find instead.
  KeyState& key(const std::string& name) {
    auto [it, added] = keys.try_emplace(name);
    if (added) order.push_back(name);
    return it->second;
  }
};

}  // namespace

// Queue of scripted faults for one method and path pattern. Each entry is used a given number of
// times before the next entry takes over.
struct Faults::State {
  enum class Kind {
    Pass,
    Status,
    CloseBeforeBody,
    ResetInBody,
    CloseAfterBody,
    DownAfterBody,
    Hang
  };
  struct Fault {
    Kind kind;
    int status = 0;
    std::size_t bytes = 0;
  };
  struct Entry {
    Fault fault;
    std::size_t left;
  };
  mutable std::mutex mutex;
  std::vector<Entry> entries;

  void add(Fault fault, std::size_t times) {
    std::lock_guard lock(mutex);
    // A count of zero adds nothing.
    if (times > 0) entries.push_back({fault, times});
  }

  // Drops used-up entries from the front and spends one use of the first remaining one.
  // status(503, 2).pass(1) yields 503, 503, Pass, and after that nullopt, so the request is served
  // normally.
  std::optional<Fault> take() {
    std::lock_guard lock(mutex);
    while (!entries.empty() && entries.front().left == 0) entries.erase(entries.begin());
    if (entries.empty()) return std::nullopt;
    --entries.front().left;
    return entries.front().fault;
  }

  // Total of remaining uses over all entries.
  std::size_t pending() const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : entries) n += e.left;
    return n;
  }

  // The empty string for Pass matters because an empty fault text is what marks a recorded request
  // as accepted.
  static std::string describe(const Fault& f) {
    switch (f.kind) {
      case Kind::Pass:
        return "";
      case Kind::Status:
        return "status " + std::to_string(f.status);
      case Kind::CloseBeforeBody:
        return "closed before body";
      case Kind::ResetInBody:
        return "reset in body";
      case Kind::CloseAfterBody:
        return "closed after body";
      case Kind::DownAfterBody:
        return "down after body";
      case Kind::Hang:
        return "never answered";
    }
    // Reached only for a value outside the enumerators.
    return "fault";
  }
};

// Spends a use without faulting the request, so faults queued after it apply to later requests.
Faults& Faults::pass(std::size_t times) {
  state_->add({State::Kind::Pass}, times);
  return *this;
}

Faults& Faults::status(int status, std::size_t times) {
  state_->add({State::Kind::Status, status, 0}, times);
  return *this;
}

Faults& Faults::close_before_body(std::size_t times) {
  state_->add({State::Kind::CloseBeforeBody}, times);
  return *this;
}

Faults& Faults::reset_in_body(std::size_t bytes, std::size_t times) {
  state_->add({State::Kind::ResetInBody, 0, bytes}, times);
  return *this;
}

Faults& Faults::close_after_body(std::size_t times) {
  state_->add({State::Kind::CloseAfterBody}, times);
  return *this;
}

// Queued for exactly one request.
Faults& Faults::go_down_after_body() {
  state_->add({State::Kind::DownAfterBody}, 1);
  return *this;
}

Faults& Faults::hang(std::size_t times) {
  state_->add({State::Kind::Hang}, times);
  return *this;
}

std::size_t Faults::pending() const { return state_->pending(); }

// Reply source for one route. When make is set, it answers every request. Otherwise the replies
// are handed out in order and the last one repeats. With no replies at all, the route answers 500.
struct Route::State {
  std::vector<Reply> replies;
  std::size_t next = 0;
  std::function<Reply(const RecordedRequest&)> make;

  Reply take(const RecordedRequest& request) {
    if (make) return make(request);
    if (replies.empty()) return Reply::empty(500);
    // With replies A then B, successive takes give A, B, B, B; next stops at the size, so a reply
    // added later by then() is served next.
    Reply r = replies[std::min(next, replies.size() - 1)];
    if (next < replies.size()) ++next;
    return r;
  }
};

// Replaces any generator and the whole sequence and restarts it from its first entry.
Route& Route::reply(Reply reply) {
  state_->make = nullptr;
  state_->replies = {std::move(reply)};
  state_->next = 0;
  return *this;
}

// Appends without resetting next: after reply(A) has been served twice, then(B) makes B the next
// answer.
Route& Route::then(Reply reply) {
  state_->replies.push_back(std::move(reply));
  return *this;
}

// Takes precedence over the reply list until reply() clears it.
Route& Route::reply_with(std::function<Reply(const RecordedRequest&)> make) {
  state_->make = std::move(make);
  return *this;
}

// Returns the first header whose name matches in any case; duplicates after it are ignored here
// but counted by header_count.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::json(int status, std::string body) {
  return bytes(status, std::move(body), "application/json");
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  return bytes(status, std::move(body), std::move(content_type));
}

Reply Reply::bytes(int status, std::string body, std::optional<std::string> content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  if (content_type) r.headers.emplace_back("Content-Type", std::move(*content_type));
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Announces the full body length but writes only the first `sent` bytes and then closes, so the
// client sees a truncated body.
Reply Reply::cut_off(int status, std::string body, std::size_t sent) {
  Reply r = text(status, std::move(body));
  r.cut_after = sent;
  return r;
}

Reply Reply::chunked(int status, std::vector<std::string> chunks) {
  Reply r;
  r.status = status;
  r.chunks = std::move(chunks);
  return r;
}

// The body string stays empty; the bytes are produced by body.make while the reply is written.
Reply Reply::generated(int status, GeneratedBody body, std::string content_type) {
  Reply r = bytes(status, {}, std::move(content_type));
  r.generated_body = std::move(body);
  return r;
}

Reply Reply::never() {
  Reply r;
  r.hang = true;
  return r;
}

// Shared by a Gate and every reply held by it, so copies of a held reply all wait on the same
// opening.
struct Gate::State {
  std::mutex mutex;
  bool open = false;
  std::vector<std::function<void()>> on_open;  // the waits of held replies
};

Gate::Gate() : state_(std::make_shared<State>()) {}

// The callbacks are swapped out under the lock and run after it is released. Replies that arrive
// later find open set and do not wait. A second open() finds no callbacks to run.
void Gate::open() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    waiting.swap(state_->on_open);
  }
  for (auto& wake : waiting) wake();
}

bool Gate::is_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

// Shares the gate's state rather than a copy, which keeps the hold working through the copies
// Route::State::take returns.
Reply& Reply::held_by(const Gate& gate) {
  this->gate = gate.state_;
  return *this;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Decodes %XX only when two hex digits follow: "a%2Fb" gives "a/b", while "50%" and "%zz" stay as
// they are. A '+' is left unchanged.
std::string unescape_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Drops one leading slash and keeps empty segments: "/a//b/" gives "a", "", "b", "". An empty path
// gives one empty segment. A query string stays part of the last segment.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

struct FakeServer::Impl {
  Options options;
  // Guards routes, faults, recorded, buckets, the counters and waiters.
  mutable std::mutex mutex;
  // Test threads wait on this for requests, bucket changes, stream progress and blocked writes.
  mutable std::condition_variable changed;
  struct RouteEntry {
    std::string method;
    std::string path;
    std::vector<std::string> pattern;
    std::shared_ptr<Route::State> state;
  };
  std::vector<RouteEntry> routes;
  struct FaultEntry {
    std::string method;
    std::string path;
    std::vector<std::string> pattern;
    std::shared_ptr<Faults::State> state;
  };
  std::vector<FaultEntry> faults;
  std::vector<RecordedRequest> recorded;
  std::map<std::uint64_t, Bucket> buckets;
  // Bytes written by bucket streams over all connections, counted after each write completes.
  std::size_t stream_bytes = 0;
  std::size_t blocked_writes = 0;  // bucket stream writes waiting for their socket
  // Connections accepted since start, held ones included; it is never decremented.
  std::size_t connections = 0;
  // Streams waiting for bucket changes; touched on the io thread only, under `mutex`.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  std::vector<std::shared_ptr<tcp::socket>> held;  // io thread only
  // Closers of the open connections, so that an outage can break them off; io thread only.
  std::map<std::uint64_t, std::function<void()>> live;
  std::uint64_t next_live = 0;
  std::string ca_pem;
  std::optional<ssl::context> tls;
  // Remembered so that come_back listens on the same port again.
  std::uint16_t port = 0;

  asio::io_context io;
  // An outage may leave the context without work for a while; its thread must wait.
  asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Wakes every waiter; called with `mutex` held.
  void notify_locked() {
    changed.notify_all();
    for (auto& w : waiters) asio::post(io, [w] { w->cancel(); });
    waiters.clear();
  }

  std::string scheme() const { return tls ? "https" : "http"; }

  // Ends when an accept fails, as it does once go_down closes the acceptor; come_back starts a new
  // loop. With hang_on_accept, a socket is kept open but never read, so the client connects and
  // then gets no reply.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      close_on_exec(socket.native_handle());
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      if (options.hang_on_accept) {
        held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  // A failed handshake drops the connection without recording anything.
  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  // Errors are ignored because the socket may already be shut or closed, for example by an outage.
  template <class Stream>
  static void close(Stream& stream) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  // Strips base_path only at a segment boundary: with base "/api", "/api/x" becomes "/x" and
  // "/api" becomes "", while "/apix" stays whole.
  std::string relative_path(std::string_view target) const {
    std::string path(target);
    const std::string& base = options.base_path;
    if (!base.empty() && path.compare(0, base.size(), base) == 0 &&
        (path.size() == base.size() || path[base.size()] == '/')) {
      path.erase(0, base.size());
    }
    return path;
  }

  // Looks at the newest registrations first. A matching registration whose queue is used up falls
  // through to older ones.
  std::optional<Faults::State::Fault> take_fault(std::string_view method, std::string_view path) {
    std::lock_guard lock(mutex);
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
      if ((it->method == "*" || it->method == method) && path_matches(it->pattern, path)) {
        if (auto fault = it->state->take()) return fault;
      }
    }
    return std::nullopt;
  }

  // Appended and waiters woken, so wait_for and the request lists also see requests that were
  // faulted.
  void record_fault(RecordedRequest rec, const Faults::State::Fault& fault) {
    rec.fault = Faults::State::describe(fault);
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(rec));
    notify_locked();
  }

  // Keeps an open connection closable by an outage while it lives.
  struct LiveConnection {
    Impl& impl;
    std::uint64_t id;
    LiveConnection(Impl& i, std::function<void()> closer) : impl(i), id(i.next_live++) {
      impl.live.emplace(id, std::move(closer));
    }
    ~LiveConnection() { impl.live.erase(id); }
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;
  };

  // Ends a connection with a reset rather than an orderly close.
  template <class Stream>
  static void reset(Stream& stream) {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Stops accepting, breaks off every registered connection, and drops sockets held by
  // hang_on_accept. Waiting streams are then woken so their coroutines can end.
  void go_down() {
    beast::error_code ignored;
    acceptor.close(ignored);
    // Closers erase nothing themselves; the coroutines they break off do, later.
    auto closers = live;
    for (auto& [id, close_one] : closers) close_one();
    held.clear();
    std::lock_guard lock(mutex);
    notify_locked();
  }

  // Does nothing while the acceptor is still open.
  void come_back() {
    if (acceptor.is_open()) return;
    listen_on(port);
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  // On 127.0.0.1 at `at` (0: a free port).
  void listen_on(std::uint16_t at) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), at);
    acceptor.open(endpoint.protocol());
    close_on_exec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  }

  // Headers are kept in arrival order with duplicates, for header() and header_count().
  RecordedRequest record_head(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.path = relative_path(r.target);
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.port = port;
    r.received_at = std::chrono::steady_clock::now();
    return r;
  }

  RecordedRequest record(const http::request<http::string_body>& req) {
    RecordedRequest r = record_head(req);
    // Drops the body of any PUT under /buckets/, end marks included, unless keep_pieces is set.
    bool piece = req.method() == http::verb::put && r.path.rfind("/buckets/", 0) == 0;
    if (options.keep_pieces || !piece) r.body = req.body();
    r.port = port;
    return r;
  }

  // Handles one connection. For each request it reads the head first, so that faults which close
  // or reset can act before the body is read. It then reads the body, records the request, answers
  // it, and loops while the client keeps the connection alive.
  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    LiveConnection connection(*this, [&stream] { close(stream); });
    beast::flat_buffer buffer;
    // Large uploads are read in blocks of up to 64 KiB rather than 512 bytes.
    buffer.reserve(64 * 1024);
    using Kind = Faults::State::Kind;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 1 GiB.
      parser.body_limit(std::uint64_t{1} << 30);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (hec) co_return;
      auto fault = take_fault(parser.get().method_string(), relative_path(parser.get().target()));
      // A Pass fault counts as no fault.
      if (fault && fault->kind == Kind::Pass) fault.reset();
      if (fault && (fault->kind == Kind::CloseBeforeBody || fault->kind == Kind::ResetInBody)) {
        RecordedRequest head = record_head(parser.get());
        if (fault->kind == Kind::ResetInBody) {
          // The buffer may already hold the first bytes of the body; a shorter body is read
          // whole, as the client waits for an answer after it.
          std::size_t wanted = fault->bytes;
          if (auto length = parser.content_length()) {
            wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(*length));
          }
          // With a fault of 1000 bytes and a Content-Length of 300, wanted is 300, so the whole
          // body is read before the reset.
          while (buffer.size() < wanted) {
            auto [rec_ec, got] = co_await stream.async_read_some(
                buffer.prepare(std::min<std::size_t>(wanted - buffer.size(), 64 * 1024)), kTuple);
            // A read error stops the loop early, but the request is still recorded and the
            // connection reset.
            if (rec_ec) break;
            buffer.commit(got);
          }
          record_fault(std::move(head), *fault);
          reset(stream);
        } else {
          record_fault(std::move(head), *fault);
          close(stream);
        }
        co_return;
      }
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      RecordedRequest rec = record(req);
      bool keep = req.keep_alive();
      // The route is not consulted; the scripted status goes back with an empty body, and the
      // connection stays usable when keep-alive allows.
      if (fault && fault->kind == Kind::Status) {
        record_fault(std::move(rec), *fault);
        bool ok = co_await write_reply(stream, Reply::empty(fault->status), keep);
        if (!ok || !keep) break;
        continue;
      }
      // No answer is sent; write_reply does not return until the io_context stops.
      if (fault && fault->kind == Kind::Hang) {
        record_fault(std::move(rec), *fault);
        co_await write_reply(stream, Reply::never(), keep);
        co_return;
      }
      bool down = fault && fault->kind == Kind::DownAfterBody;
      bool drop = down || (fault && fault->kind == Kind::CloseAfterBody);
      // The request is still routed and takes effect, but no reply is written: write_reply closes
      // the connection instead.
      if (drop) rec.fault = Faults::State::describe(*fault);
      if (down) {
        // Closed before the request takes effect, so that no client gets in between.
        beast::error_code ignored;
        acceptor.close(ignored);
      }
      std::optional<Reply> reply;
      {
        std::lock_guard lock(mutex);
        // Piece uploads are left out of the list unless keep_pieces is set; end marks, which
        // contain "/eof" after the prefix, are always recorded.
        bool piece = rec.method == "PUT" && rec.path.rfind("/buckets/", 0) == 0 &&
                     rec.path.find("/eof", 9) == std::string::npos;
        if (options.keep_pieces || !piece) recorded.push_back(rec);
        // The newest registration that matches wins, and its take() advances that route's
        // sequence.
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
          if ((it->method == "*" || it->method == rec.method) &&
              path_matches(it->pattern, rec.path)) {
            reply = it->state->take(rec);
            break;
          }
        }
        notify_locked();
      }
      bool ok = false;
      // A route can override any bucket path. Without one, paths under /buckets/ go to the store,
      // and any other path gets a 404 that names the method and path.
      if (!reply && rec.path.rfind("/buckets/", 0) == 0) {
        ok = co_await serve_bucket(stream, rec, req.body(), keep, drop);
      } else {
        if (!reply) reply = Reply::text(404, "no route for " + rec.method + " " + rec.path);
        ok = co_await write_reply(stream, *reply, keep, drop);
      }
      // The outage is started only after the request has taken effect and its reply, or its close,
      // has happened.
      if (down) go_down();
      if (!ok) co_return;
      if (!keep) break;
    }
    close(stream);
  }

  // Returns whether the connection can be used for another request; a drop, a hang, a cut-off or a
  // write error gives false.
  template <class Stream>
  asio::awaitable<bool> write_reply(Stream& stream, const Reply& reply, bool keep,
                                    bool drop = false) {
    if (drop) {
      close(stream);
      co_return false;
    }
    if (reply.gate) {
      // A timer that never expires; opening the gate cancels it, which ends the wait. The callback
      // holds it weakly, so a connection that has already gone leaves nothing to cancel.
      auto held = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      bool closed;
      {
        std::lock_guard lock(reply.gate->mutex);
        // Checking the flag and registering the callback happen under the gate's lock, so an
        // open() between the two cannot be missed.
        closed = !reply.gate->open;
        // Posted: the gate is opened on the test's thread, the timer lives on the server's.
        if (closed) {
          reply.gate->on_open.push_back([held = std::weak_ptr(held)] {
            if (auto timer = held.lock()) {
              asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            }
          });
        }
      }
      if (closed) co_await held->async_wait(kTuple);
    }
    if (reply.hang) {
      asio::steady_timer forever(io, asio::steady_timer::time_point::max());
      co_await forever.async_wait(kTuple);
      co_return false;
    }
    if (reply.generated_body) co_return co_await write_generated(stream, reply, keep);
    if (!reply.chunks.empty()) {
      // Empty chunks are skipped because a zero-length chunk would end a chunked body early.
      http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      res.keep_alive(keep);
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
      if (ec) co_return false;
      for (const auto& c : reply.chunks) {
        if (c.empty()) continue;
        auto [ec2, n2] =
            co_await asio::async_write(stream, http::make_chunk(asio::buffer(c)), kTuple);
        if (ec2) co_return false;
      }
      auto [ec3, n3] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
      co_return !ec3;
    }
    // The connection is closed after the partial body whatever keep asked for, so the client
    // cannot reuse it.
    if (reply.cut_after) {
      http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      res.content_length(reply.body.size());
      http::response_serializer<http::empty_body> sr{res};
      auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
      if (!ec) {
        std::size_t part = std::min(*reply.cut_after, reply.body.size());
        co_await asio::async_write(stream, asio::buffer(reply.body.data(), part), kTuple);
      }
      close(stream);
      co_return false;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.insert(n, v);
    res.body() = reply.body;
    res.keep_alive(keep);
    // Sets Content-Length from the body.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec;
  }

  // Produces the body in pieces of up to 64 KiB through body.make and advances body.sent after
  // each piece is written, so tests can watch progress. A size of 0 sends only the head, plus the
  // last chunk when chunked.
  template <class Stream>
  asio::awaitable<bool> write_generated(Stream& stream, const Reply& reply, bool keep) {
    const GeneratedBody& body = *reply.generated_body;
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.insert(n, v);
    res.keep_alive(keep);
    if (body.chunked) {
      res.chunked(true);
    } else {
      res.content_length(body.size);
    }
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    if (ec) co_return false;
    for (std::uint64_t offset = 0; offset < body.size;) {
      const auto length =
          static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, body.size - offset));
      std::string piece = body.make(offset, length);
      auto [ec2, n2] =
          body.chunked
              ? co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)), kTuple)
              : co_await asio::async_write(stream, asio::buffer(piece), kTuple);
      if (ec2) co_return false;
      offset += length;
      body.sent->fetch_add(length);
    }
    if (body.chunked) {
      auto [ec3, n3] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
      co_return !ec3;
    }
    co_return true;
  }

  template <class Stream>
  asio::awaitable<bool> serve_bucket(Stream& stream, const RecordedRequest& rec,
                                     std::string_view body, bool keep, bool drop) {
    // /buckets/{id}/{key}[/eof|/list]
    std::string_view rest = std::string_view(rec.path).substr(9);
    // "/buckets/12/logs%2Fa/eof" gives id 12, key "logs/a" and suffix "eof"; a path with no slash
    // after the id is answered 400.
    std::size_t slash = rest.find('/');
    std::string id_text(rest.substr(0, slash));
    if (slash == std::string_view::npos || id_text.empty() ||
        id_text.find_first_not_of("0123456789") != std::string::npos) {
      co_return co_await write_reply(stream, Reply::text(400, "bad bucket path"), keep);
    }
    std::uint64_t id = std::stoull(id_text);
    rest.remove_prefix(slash + 1);
    std::string_view suffix;
    // Everything after the key's slash is the suffix, so "/buckets/1/k/x/y" has suffix "x/y" and
    // is answered 405.
    std::size_t next = rest.find('/');
    if (next != std::string_view::npos) {
      suffix = rest.substr(next + 1);
      rest = rest.substr(0, next);
    }
    std::string key = unescape_segment(rest);
    if (rec.method == "PUT" && suffix.empty()) {
      // The hook runs before the lock is taken and sees each uploaded body whether or not pieces
      // are kept.
      if (options.on_piece) options.on_piece(id, key, body);
      std::lock_guard lock(mutex);
      auto& k = buckets[id].key(key);
      if (options.keep_pieces) k.pieces.emplace_back(body);
      // Pieces uploaded after an end mark are counted for whole_key_mismatch.
      if (k.eof) ++k.late_pieces;
      notify_locked();
    } else if (rec.method == "PUT" && suffix == "eof") {
      std::lock_guard lock(mutex);
      auto& k = buckets[id].key(key);
      k.eof = true;
      // Every uploaded end mark is counted; whole_key_mismatch expects exactly one.
      ++k.eofs;
      notify_locked();
    } else if (rec.method == "GET" && suffix == "list") {
      // The key acts as a directory prefix: "logs" lists "logs/a" but not "logsx".
      // "/buckets/12//list" has an empty key and lists every name in the bucket.
      std::string body = "{\"files\":[";
      {
        std::lock_guard lock(mutex);
        bool first = true;
        for (const auto& name : buckets[id].order) {
          if (!key.empty() && name.rfind(key + "/", 0) != 0) continue;
          if (!first) body += ',';
          first = false;
          body += "{\"name\":" + json_string(name) + "}";
        }
      }
      body += "]}";
      co_return co_await write_reply(stream, Reply::json(200, body), keep, drop);
    } else if (rec.method == "GET" && suffix.empty()) {
      // With a drop fault, the empty reply becomes a close with no answer.
      if (drop) co_return co_await write_reply(stream, Reply::empty(200), keep, drop);
      co_return co_await stream_key(stream, id, key, keep);
    } else {
      co_return co_await write_reply(stream, Reply::text(405, "not a bucket operation"), keep,
                                     drop);
    }
    // The two upload cases end here with an empty 200, or with a close when the request is
    // dropped.
    co_return co_await write_reply(stream, Reply::empty(200), keep, drop);
  }

  // One chunk of a bucket stream. On a plain connection the socket is tried first without
  // waiting, so that a write that has to wait is known: the reader has stopped taking
  // bytes, and the socket buffers between the two are full.
  template <class Stream>
  asio::awaitable<bool> write_stream_chunk(Stream& stream, const std::string& chunk) {
    auto framed = http::make_chunk(asio::buffer(chunk));
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      auto& socket = stream.socket();
      beast::error_code ec;
      // Non-blocking mode makes write_some report would_block instead of waiting.
      socket.non_blocking(true, ec);
      beast::buffers_suffix<decltype(framed)> rest(framed);
      while (beast::buffer_bytes(rest) > 0) {
        const std::size_t n = socket.write_some(rest, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          // Counted as blocked only while waiting for the socket to accept more bytes, which is
          // what wait_for_stream_blocked observes. TLS streams take the other branch and are never
          // counted.
          set_blocked_writes(+1);
          auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
          set_blocked_writes(-1);
          if (wait_ec) co_return false;
          continue;
        }
        if (ec) co_return false;
        // A partial write leaves the rest of the framed chunk for the next round.
        rest.consume(n);
      }
      co_return true;
    } else {
      auto [ec, n] = co_await asio::async_write(stream, framed, kTuple);
      co_return !ec;
    }
  }

  void set_blocked_writes(int change) {
    std::lock_guard lock(mutex);
    // The change is signed, so the count goes through a signed type.
    blocked_writes = static_cast<std::size_t>(static_cast<long>(blocked_writes) + change);
    changed.notify_all();
  }

  // Streams a key as a chunked body. Each round takes, under the lock, up to stream_chunk_size
  // bytes of the current piece, capped by what break_after still allows. When no piece is waiting,
  // it ends the body if the key has its end mark and otherwise sleeps until the next bucket
  // change. Pieces added meanwhile are picked up on wake-up.
  template <class Stream>
  asio::awaitable<bool> stream_key(Stream& stream, std::uint64_t id, const std::string& key,
                                   bool keep) {
    bool exists;
    {
      std::lock_guard lock(mutex);
      auto b = buckets.find(id);
      exists = b != buckets.end() && b->second.keys.contains(key);
    }
    // Only a key that already exists gets a stream; open_key creates one with no pieces, so that a
    // stream waits rather than getting a 404.
    if (!exists) co_return co_await write_reply(stream, Reply::text(404, "no such key"), keep);

    http::response<http::empty_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/octet-stream");
    res.keep_alive(keep);
    res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    if (ec) co_return false;

    std::size_t piece = 0;
    std::size_t offset = 0;
    std::size_t sent = 0;
    for (;;) {
      std::string chunk;
      bool ended = false;
      bool broken = false;
      std::shared_ptr<asio::steady_timer> waiter;
      {
        std::lock_guard lock(mutex);
        KeyState& k = buckets[id].key(key);
        // Pieces are only appended here and never removed, so piece and offset stay valid between
        // rounds.
        while (piece < k.pieces.size() && offset >= k.pieces[piece].size()) {
          ++piece;
          offset = 0;
        }
        std::size_t limit = options.stream_chunk_size;
        if (k.break_after) {
          // With break_after 10 and a chunk size of 4, the stream sends 4, 4 and 2 bytes and then
          // closes without the last chunk, leaving the client a truncated body.
          if (sent >= *k.break_after) {
            broken = true;
          } else {
            limit = std::min(limit, *k.break_after - sent);
          }
        }
        if (!broken && piece < k.pieces.size()) {
          chunk = k.pieces[piece].substr(offset, limit);
          offset += chunk.size();
        } else if (!broken && k.eof) {
          ended = true;
        } else if (!broken) {
          // Created and listed under the lock, so a change made after the lock is released still
          // cancels it. The cancel is posted to this same thread, so it runs only once the wait
          // below has begun.
          waiter = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
          waiters.push_back(waiter);
        }
      }
      if (broken) {
        close(stream);
        co_return false;
      }
      if (ended) break;
      if (waiter) {
        co_await waiter->async_wait(kTuple);
        continue;
      }
      if (!co_await write_stream_chunk(stream, chunk)) co_return false;
      sent += chunk.size();
      {
        std::lock_guard lock(mutex);
        stream_bytes += chunk.size();
        changed.notify_all();
      }
    }
    auto [ec3, n3] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
    co_return !ec3;
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The server presents a certificate from freshly generated test certificates; their CA is kept
  // for clients through ca_pem().
  if (impl_->options.tls) {
    TestCertificates certs = make_test_certificates();
    impl_->ca_pem = certs.ca_pem;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certs.cert_pem));
    impl_->tls->use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back so that origin() and come_back
  // use it.
  impl_->listen_on(0);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeServer::~FakeServer() {
  impl_->io.stop();
  impl_->thread.join();
  // I/O objects must go before the io_context they belong to.
  impl_->waiters.clear();
  impl_->held.clear();
}

std::unique_ptr<FakeServer> FakeServer::tls() {
  Options options;
  options.tls = true;
  return std::make_unique<FakeServer>(std::move(options));
}

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::origin() const {
  return impl_->scheme() + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeServer::base_url() const { return origin() + impl_->options.base_path; }

const std::string& FakeServer::ca_pem() const { return impl_->ca_pem; }

// The same method and path strings return the existing route, so repeated calls configure one
// route. Different strings that match the same requests make separate entries, and the later one
// wins.
Route FakeServer::on(std::string method, std::string path) {
  std::lock_guard lock(impl_->mutex);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.path == path) return Route(r.state);
  }
  auto state = std::make_shared<Route::State>();
  impl_->routes.push_back({std::move(method), path, path_segments(path), state});
  return Route(state);
}

// Works like on(): the same method and path strings share one fault queue.
Faults FakeServer::faults(std::string method, std::string path) {
  std::lock_guard lock(impl_->mutex);
  for (auto& f : impl_->faults) {
    if (f.method == method && f.path == path) return Faults(f.state);
  }
  auto state = std::make_shared<Faults::State>();
  impl_->faults.push_back({std::move(method), path, path_segments(path), state});
  return Faults(state);
}

namespace {

// Runs `work` on the server's thread and waits for it.
template <class Work>
void run_on(asio::io_context& io, Work work) {
  // Capturing by reference is fine because this waits for the work. Calling it from the server's
  // own thread would wait forever.
  std::promise<void> done;
  asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

void FakeServer::go_down() {
  run_on(impl_->io, [impl = impl_.get()] { impl->go_down(); });
}

void FakeServer::come_back() {
  run_on(impl_->io, [impl = impl_.get()] { impl->come_back(); });
}

void FakeServer::redirect_chain(const std::string& from, int hops, const std::string& to) {
  // For from "/r", 3 hops and to "/end": "/r" redirects to "/r/1", "/r/1" to "/r/2", and "/r/2" to
  // "/end". Every Location carries base_path. Zero hops registers nothing.
  auto step = [&](int i) { return i == 0 ? from : from + "/" + std::to_string(i); };
  for (int i = 0; i < hops; ++i) {
    std::string next = i + 1 == hops ? to : step(i + 1);
    on("*", step(i)).reply(Reply::redirect(302, impl_->options.base_path + next));
  }
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// The method must match exactly; "*" in the path matches one segment.
std::vector<RecordedRequest> FakeServer::requests(std::string_view method,
                                                  std::string_view path) const {
  auto pattern = path_segments(path);
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& r : impl_->recorded) {
    if (r.method == method && path_matches(pattern, r.path)) out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> FakeServer::accepted(std::string_view method,
                                                  std::string_view path) const {
  auto out = requests(method, path);
  // Requests with fault text were faulted or dropped, so only ones served normally remain.
  std::erase_if(out, [](const RecordedRequest& r) { return !r.fault.empty(); });
  return out;
}

// Meant for an index taken from an earlier requests().size(); clear_requests restarts the
// numbering.
std::vector<RecordedRequest> FakeServer::requests_from(std::size_t first) const {
  std::lock_guard lock(impl_->mutex);
  if (first >= impl_->recorded.size()) return {};
  return {impl_->recorded.begin() + static_cast<std::ptrdiff_t>(first), impl_->recorded.end()};
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// nth counts from zero among matching requests. The whole list is scanned again at each wake-up.
// On timeout, the result is nullopt.
std::optional<RecordedRequest> FakeServer::wait_for(std::string_view method, std::string_view path,
                                                    std::size_t nth,
                                                    std::chrono::milliseconds timeout) const {
  auto pattern = path_segments(path);
  std::optional<RecordedRequest> found;
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->recorded) {
      if (r.method == method && path_matches(pattern, r.path) && seen++ == nth) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeServer::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

// done runs with the server's mutex held, so it must not call members of this server that take the
// same lock.
bool FakeServer::wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->recorded); });
}

void FakeServer::open_key(std::uint64_t bucket, const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  impl_->buckets[bucket].key(key);
  impl_->notify_locked();
}

// Stored whether or not keep_pieces is set, and not counted as a late piece.
void FakeServer::put_piece(std::uint64_t bucket, const std::string& key, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->buckets[bucket].key(key).pieces.push_back(std::move(bytes));
  impl_->notify_locked();
}

// Sets the end mark without counting it, so whole_key_mismatch counts only end marks uploaded over
// HTTP.
void FakeServer::put_eof(std::uint64_t bucket, const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  impl_->buckets[bucket].key(key).eof = true;
  impl_->notify_locked();
}

void FakeServer::put_file(std::uint64_t bucket, const std::string& key, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  KeyState& k = impl_->buckets[bucket].key(key);
  k.pieces.push_back(std::move(bytes));
  k.eof = true;
  impl_->notify_locked();
}

void FakeServer::break_stream_after(std::uint64_t bucket, const std::string& key,
                                    std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  // Measured per stream from its first byte; waiting streams are woken so the new limit applies to
  // them too.
  impl_->buckets[bucket].key(key).break_after = bytes;
  impl_->notify_locked();
}

// Uses find so that asking does not create the key.
bool FakeServer::has_key(std::uint64_t bucket, const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->buckets.find(bucket);
  return b != impl_->buckets.end() && b->second.keys.contains(key);
}

std::vector<std::string> FakeServer::pieces(std::uint64_t bucket, const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return {};
  auto k = b->second.keys.find(key);
  return k == b->second.keys.end() ? std::vector<std::string>{} : k->second.pieces;
}

std::string FakeServer::content(std::uint64_t bucket, const std::string& key) const {
  std::string out;
  for (const auto& p : pieces(bucket, key)) out += p;
  return out;
}

bool FakeServer::has_eof(std::uint64_t bucket, const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return false;
  auto k = b->second.keys.find(key);
  return k != b->second.keys.end() && k->second.eof;
}

// An empty result means the key matches. Content "abcX" expected as "abcd" reports "4 bytes
// instead of 4, the first 3 as expected". Anything other than exactly one uploaded end mark, or
// pieces after it, is also reported.
std::string FakeServer::whole_key_mismatch(std::uint64_t bucket, const std::string& key,
                                           std::string_view expected) const {
  // Read before the lock below is taken, since content() takes the same lock itself.
  std::string content = this->content(bucket, key);
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->buckets.find(bucket);
  const KeyState* k = nullptr;
  if (b != impl_->buckets.end()) {
    auto found = b->second.keys.find(key);
    if (found != b->second.keys.end()) k = &found->second;
  }
  std::string problems;
  auto add = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
  if (content != expected) {
    std::size_t same = 0;
    while (same < content.size() && same < expected.size() && content[same] == expected[same]) {
      ++same;
    }
    add(key + ": " + std::to_string(content.size()) + " bytes instead of " +
        std::to_string(expected.size()) + ", the first " + std::to_string(same) + " as expected");
  }
  std::size_t eofs = k ? k->eofs : 0;
  if (eofs != 1) add(key + ": " + std::to_string(eofs) + " end marks");
  if (k && k->late_pieces > 0)
    add(key + ": " + std::to_string(k->late_pieces) + " pieces after its end mark");
  return problems;
}

std::vector<std::string> FakeServer::keys(std::uint64_t bucket) const {
  std::lock_guard lock(impl_->mutex);
  auto b = impl_->buckets.find(bucket);
  return b == impl_->buckets.end() ? std::vector<std::string>{} : b->second.order;
}

bool FakeServer::wait_for_eof(std::uint64_t bucket, const std::string& key,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    auto b = impl_->buckets.find(bucket);
    if (b == impl_->buckets.end()) return false;
    auto k = b->second.keys.find(key);
    return k != b->second.keys.end() && k->second.eof;
  });
}

// Rebuilds the whole content at each wake-up and hands it to done with the mutex held.
bool FakeServer::wait_for_content(std::uint64_t bucket, const std::string& key,
                                  const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::string content;
    if (auto b = impl_->buckets.find(bucket); b != impl_->buckets.end()) {
      if (auto k = b->second.keys.find(key); k != b->second.keys.end()) {
        for (const auto& piece : k->second.pieces) content += piece;
      }
    }
    return done(content);
  });
}

std::size_t FakeServer::stream_bytes_sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stream_bytes;
}

// Only plain connections are counted as blocked.
bool FakeServer::wait_for_stream_blocked(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->blocked_writes > 0; });
}

std::size_t FakeServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void FakeServer::accept_client(std::string requirements) {
  on("POST", "/client/validate").reply(Reply::json(200, std::move(requirements)));
}

void FakeServer::accept_login(const std::string& token) {
  // The token is escaped into a JSON string.
  on("POST", "/auth/login").reply(Reply::json(200, "{\"token\":" + json_string(token) + "}"));
}

void FakeServer::register_node_as(const std::string& node_id) {
  on("POST", "/nodes/register")
      .reply(Reply::json(200, R"({"version":"V021","id":)" + json_string(node_id) + "}"));
}

void FakeServer::accept_node_reports() {
  on("POST", "/nodes/*/update-status").reply(Reply::empty(200));
  on("POST", "/nodes/*/update-capabilities").reply(Reply::empty(200));
  on("PUT", "/nodes/*/commands/*/heartbeat").reply(Reply::empty(200));
  on("PUT", "/nodes/*/commands/*/result").reply(Reply::empty(200));
}

// A route without contexts answers a null context. With contexts, reply() replaces that answer:
// ["a", "b"] yields a, b, then null for every later poll. Each context is inserted as raw JSON
// text.
void FakeServer::queue_commands(const std::vector<std::string>& contexts) {
  Route route = on("GET", "/nodes/*/commands/queue");
  route.reply(Reply::json(200, R"({"version":"V023","context":null})"));
  if (!contexts.empty()) {
    route.reply(Reply::json(200, R"({"version":"V023","context":)" + contexts.front() + "}"));
    for (std::size_t i = 1; i < contexts.size(); ++i) {
      route.then(Reply::json(200, R"({"version":"V023","context":)" + contexts[i] + "}"));
    }
    route.then(Reply::json(200, R"({"version":"V023","context":null})"));
  }
}

// Registers the routes for validation, login, registration, node reports and an empty command
// queue, each with a success answer.
void FakeServer::accept_session(const std::string& token, const std::string& node_id) {
  accept_client();
  accept_login(token);
  register_node_as(node_id);
  accept_node_reports();
  queue_commands({});
}

}  // namespace test_support
