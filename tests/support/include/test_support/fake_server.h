// A fake of the network's server for tests: an HTTP/1.1 server on 127.0.0.1 (port 0) that
// records every request, answers from a script and keeps job-file buckets.
//
// A test scripts the exchange it stands for and then looks at what arrived:
//
//   test_support::FakeServer server;                       // or FakeServer::tls()
//   server.on("POST", "/auth/login").reply(Reply::json(200, R"({"token":"t1"})"));
//   server.on("GET", "/nodes/*/commands/queue").reply(first).then(Reply::json(200, empty));
//   ... the code under test talks to server.base_url() ...
//   auto login = server.wait_for("POST", "/auth/login");
//   EXPECT_EQ(login->header("Authorization"), std::nullopt);
//
// Paths in routes and in recorded requests are relative to the base path ("/api/v0") and
// raw, as they travelled (so "/buckets/7/%23stdout"). A route's "*" stands for one segment.
// Requests under /buckets/ that no route takes are served from the buckets.
//
// Faults come before routes and buckets: each of the next requests that matches a fault
// pattern suffers one fault, then requests pass as before.
//
//   server.faults("PUT", "/buckets/*/*").status(500, 2).close_after_body();
//   server.faults("PUT", "/buckets/7/%23stdout").pass(3).status(503);   // the 4th piece
//   server.go_down();  ...  server.come_back();   // a restart on the same port
//
// Thread-safety: the server runs on a thread of its own; every member may be called from
// any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/generated_body.h"

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent, base path included
  std::string path;    // the target without the base path
  Headers headers;     // in the order received, names as sent
  std::string body;
  std::uint16_t port = 0;  // the port of the server that received it
  // When its head had been read.
  std::chrono::steady_clock::time_point received_at;
  // The fault this request suffered ("status 500", "closed after body", ...); empty when
  // it was answered by its route or the buckets.
  std::string fault;

  // The first value of the header `name` (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How often the header `name` occurs.
  std::size_t header_count(std::string_view name) const;
};

// Holds replies back until the test opens it: what the client does while it waits for
// them is the test's to see, and the server goes on serving everything else.
class Gate {
 public:
  Gate();
  // Lets every reply it holds go, now and from then on.
  void open();
  bool is_open() const;

  struct State;

 private:
  friend struct Reply;
  std::shared_ptr<State> state_;
};

// A scripted reply.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // Announce the whole body's length, send only this many bytes, then close the connection.
  std::optional<std::size_t> cut_after;
  // Send the body chunked, one chunk per element (the body field is then ignored).
  std::vector<std::string> chunks;
  // Never answer: the connection stays open until the client gives up or the server stops.
  bool hang = false;
  // A body made while it is sent (the body field is then ignored).
  std::optional<GeneratedBody> generated_body;
  // Sent once this gate is open (the request has been recorded and taken effect).
  std::shared_ptr<Gate::State> gate;

  static Reply empty(int status);
  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // Content-Type given as raw header value (charset tests); no header when nullopt.
  static Reply bytes(int status, std::string body, std::optional<std::string> content_type);
  static Reply redirect(int status, std::string location);
  static Reply cut_off(int status, std::string body, std::size_t sent);
  static Reply chunked(int status, std::vector<std::string> chunks);
  static Reply never();
  static Reply generated(int status, GeneratedBody body,
                         std::string content_type = "application/json");

  Reply& with_header(std::string name, std::string value);
  Reply& held_by(const Gate& gate);
};

// What a route answers. Replies are given in turn; the last one repeats.
class Route {
 public:
  // Replaces the script with this one reply.
  Route& reply(Reply reply);
  // Appends a reply to the script.
  Route& then(Reply reply);
  // Answers every request with the reply this function makes (replaces the script).
  Route& reply_with(std::function<Reply(const RecordedRequest&)> make);

 private:
  friend class FakeServer;
  struct State;
  explicit Route(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Faults injected into the requests that match one pattern, one fault per request, in the
// order given. A request that suffers a fault is recorded with it (`RecordedRequest::fault`)
// when its head was read; only `close_after_body` lets the request take effect.
class Faults {
 public:
  // Lets requests through untouched: the faults after it hit requests further on.
  Faults& pass(std::size_t times = 1);
  // Answers `status` with an empty body; the request takes no effect.
  Faults& status(int status, std::size_t times = 1);
  // Reads the request head, then closes the connection without reading the body.
  Faults& close_before_body(std::size_t times = 1);
  // Reads `bytes` bytes of the body (at most), then resets the connection.
  Faults& reset_in_body(std::size_t bytes, std::size_t times = 1);
  // Lets the request take effect (a bucket piece is kept, a route's reply is used up), then
  // closes the connection without answering: the client cannot know it arrived.
  Faults& close_after_body(std::size_t times = 1);
  // The same, and the server goes down with it (as `go_down`): a client that tries again
  // at once finds no server.
  Faults& go_down_after_body();
  // Reads the whole request and never answers.
  Faults& hang(std::size_t times = 1);
  // Faults not yet suffered.
  std::size_t pending() const;

 private:
  friend class FakeServer;
  struct State;
  explicit Faults(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class FakeServer {
 public:
  struct Options {
    bool tls = false;
    std::string base_path = "/api/v0";
    // Accept connections but never read from them (TLS: the handshake never finishes).
    bool hang_on_accept = false;
    // Pieces of a bucket stream are written in chunks of at most this many bytes.
    std::size_t stream_chunk_size = 64 * 1024;
    // For long transfers: every piece a client PUTs to a bucket key is handed to this
    // function (on the server's thread, in arrival order) ...
    std::function<void(std::uint64_t bucket, const std::string& key, std::string_view piece)>
        on_piece = nullptr;
    // ... and, when false, neither kept in the bucket nor recorded as a request.
    bool keep_pieces = true;
  };

  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // A server in TLS mode with a certificate for 127.0.0.1 and localhost from a CA made now.
  static std::unique_ptr<FakeServer> tls();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/api/v0" (https in TLS mode).
  std::string base_url() const;
  // "http://127.0.0.1:PORT" (https in TLS mode): for absolute redirect targets.
  std::string origin() const;
  // PEM text of the CA that signed the server certificate (TLS mode only, else empty).
  const std::string& ca_pem() const;

  // The route for `method` and `path` (relative to the base path); created on first use.
  Route on(std::string method, std::string path);
  // The faults of requests for `method` ("*": any) and `path` (a route pattern); created on
  // first use. A request matching several patterns suffers the newest pattern's fault.
  Faults faults(std::string method, std::string path);
  // An outage: the server stops listening (new connections are refused) and closes every
  // open connection; streams and requests in flight break off.
  void go_down();
  // Listens again, on the same port, after `go_down`.
  void come_back();
  // Routes `from`, `from/1`, ... so that `hops` redirects (status 302) lead to `to`.
  void redirect_chain(const std::string& from, int hops, const std::string& to);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // The requests for `method` and `path` that suffered no fault.
  std::vector<RecordedRequest> accepted(std::string_view method, std::string_view path) const;
  // The requests from the `first` one (counted from 0 in arrival order) on.
  std::vector<RecordedRequest> requests_from(std::size_t first) const;
  void clear_requests();
  // Waits until a request for `method` and `path` (route pattern) has arrived, at most
  // `timeout`; the `nth` such request (counted from 0).
  std::optional<RecordedRequest> wait_for(
      std::string_view method, std::string_view path, std::size_t nth = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until `count` requests have arrived in all.
  bool wait_for_count(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until `done` holds for the requests so far (in arrival order), looking again
  // each time one arrives; `done` runs under the server's lock and must not call it.
  bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // --- Buckets. Keys are the decoded texts ("#stdout"). ---
  // Makes a key exist without content, so that a stream of it waits for pieces.
  void open_key(std::uint64_t bucket, const std::string& key);
  // Appends a piece to a key, as a client's PUT would.
  void put_piece(std::uint64_t bucket, const std::string& key, std::string bytes);
  // Marks the end of a key's content: streams of it end after the last piece.
  void put_eof(std::uint64_t bucket, const std::string& key);
  // A key with its whole content and end mark in one call.
  void put_file(std::uint64_t bucket, const std::string& key, std::string bytes);
  // Streams of this key break off (connection closed mid-body) after `bytes` bytes.
  void break_stream_after(std::uint64_t bucket, const std::string& key, std::size_t bytes);

  bool has_key(std::uint64_t bucket, const std::string& key) const;
  std::string content(std::uint64_t bucket, const std::string& key) const;
  std::vector<std::string> pieces(std::uint64_t bucket, const std::string& key) const;
  bool has_eof(std::uint64_t bucket, const std::string& key) const;
  // What is wrong with a key that should hold exactly `expected`, then one end mark after
  // its last piece ("" when nothing is): the oracle of a writer under faults.
  std::string whole_key_mismatch(std::uint64_t bucket, const std::string& key,
                                 std::string_view expected) const;
  // Keys of a bucket in the order they were first written.
  std::vector<std::string> keys(std::uint64_t bucket) const;
  // Waits until the key's end mark has arrived.
  bool wait_for_eof(std::uint64_t bucket, const std::string& key,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until `done` holds for the key's content (all its pieces so far), looking again
  // each time the buckets change.
  bool wait_for_content(std::uint64_t bucket, const std::string& key,
                        const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Bytes of bucket streams written to clients so far (all streams together).
  std::size_t stream_bytes_sent() const;
  // Waits until a write of a bucket stream waits for its socket: the reader has stopped
  // taking bytes and the socket buffers between them are full (plain connections only).
  bool wait_for_stream_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Connections accepted so far.
  std::size_t connection_count() const;

  // --- The network server's session, in its wire forms. ---
  // POST /client/validate answers 200 with this ClientRequirements body.
  void accept_client(std::string requirements = R"({"update_required":false})");
  // POST /auth/login answers 200 with {"token": token}.
  void accept_login(const std::string& token);
  // POST /nodes/register answers 200 with the node id (V021).
  void register_node_as(const std::string& node_id);
  // Status, capability, heartbeat and result requests of any node answer 200.
  void accept_node_reports();
  // GET /nodes/*/commands/queue gives these CommandWithContext objects (JSON) in turn,
  // then an empty queue.
  void queue_commands(const std::vector<std::string>& contexts);
  // All of the above with an empty queue: a server that a node can talk to.
  void accept_session(const std::string& token, const std::string& node_id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The text of a percent-escaped segment.
std::string unescape_segment(std::string_view text);

// The segments of a path between its slashes ("/a/b" gives a, b); a leading slash starts
// no segment.
std::vector<std::string> path_segments(std::string_view path);

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

}  // namespace test_support
