/*
 * Serves a fake engine on a private Unix socket, one request per connection. The head is parsed,
 * then the body is read by Content-Length. GET /_ping is answered directly; other requests go to
 * the route added last by `on` that matches, or get a 404 error. Each routed request is recorded
 * under the mutex and announced on `arrived`, which `wait_for` waits on. Replies are written as a
 * fixed body, as chunks plus a `more` callback, as a generated body, or handed whole to
 * `take_over`. Lines from `add_head_line` go into the head of every reply that is not taken over.
 */
#include "test_support/fake_engine.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "engine_socket.h"

namespace test_support {

namespace {

// ASCII-only case folding, used to compare header names.
bool same_without_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A '%' with fewer than two characters after it is kept as is. '+' becomes a space, as in form
// encoding.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Example: "hello" is sent as "5\r\nhello\r\n". An empty piece would form "0\r\n\r\n", which ends
// the chunked body, so the callers below skip empty chunks.
bool write_chunk(int fd, std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return write_all(fd, std::string(size) + std::string(piece) + "\r\n");
}

// Statuses not listed get "Internal Server Error" from 500 up and "Status" below.
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    default:
      return status >= 500 ? "Internal Server Error" : "Status";
  }
}

}  // namespace

// The first pair with that name wins; later duplicates are never returned.
std::optional<std::string> EngineRequest::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> EngineRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_without_case(key, name)) return value;
  }
  return std::nullopt;
}

EngineReply EngineReply::json(int status, std::string body) {
  EngineReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Only '"' and '\' are escaped; for example, a"b gives {"message":"a\"b"}.
EngineReply EngineReply::error(int status, std::string_view message) {
  std::string body = "{\"message\":\"";
  for (char c : message) {
    if (c == '"' || c == '\\') body.push_back('\\');
    body.push_back(c);
  }
  body += "\"}\n";
  return json(status, std::move(body));
}

// Clears the content type, so no Content-Type line is written.
EngineReply EngineReply::empty(int status) {
  EngineReply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

EngineReply EngineReply::chunked_reply(int status, std::vector<std::string> chunks,
                                       std::string content_type) {
  EngineReply r;
  r.status = status;
  r.chunks = std::move(chunks);
  r.chunked = true;
  r.content_type = std::move(content_type);
  return r;
}

EngineReply EngineReply::generated_reply(int status, GeneratedBody body) {
  EngineReply r;
  r.status = status;
  r.generated = std::move(body);
  return r;
}

EngineReply EngineReply::taken_over(std::function<void(int fd)> take_over) {
  EngineReply r;
  r.take_over = std::move(take_over);
  return r;
}

bool engine_write(int fd, std::string_view bytes) { return write_all(fd, bytes); }

// Header: byte 0 is the kind, bytes 1 to 3 are zero, and bytes 4 to 7 hold the big-endian payload
// length. This is the framing that the proxy's FrameEnds reads.
std::string engine_frame(int kind, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(kind);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>((n >> 24) & 0xFF);
  out[5] = static_cast<char>((n >> 16) & 0xFF);
  out[6] = static_cast<char>((n >> 8) & 0xFF);
  out[7] = static_cast<char>(n & 0xFF);
  out.append(payload);
  return out;
}

struct FakeEngine::Impl {
  std::string api_version;
  std::mutex mutex;
  // Lines of every reply's head (but a reply taken over), the ping's included.
  std::string head_lines;
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    bool before_body = false;
  };
  std::vector<Route> routes;
  std::vector<EngineRequest> requests;
  std::condition_variable arrived;  // a request was recorded
  std::size_t pings = 0;
  // Last, so that it stops, and its connections end, before the rest goes.
  std::optional<detail::PrivateListener> listener;

  // The head; what arrived beyond it stays in `rest`.
  std::optional<EngineRequest> read_head(int fd, std::string& rest) {
    // End of stream before CRLFCRLF drops the connection with nothing recorded.
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    EngineRequest request;
    std::string head = data.substr(0, head_end);
    rest = data.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      auto end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string header = head.substr(at, end - at);
      auto colon = header.find(':');
      // Header lines without a colon are skipped, and leading spaces are stripped from values.
      if (colon != std::string::npos) {
        std::string value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(header.substr(0, colon), value);
      }
      at = end + 2;
    }
    auto target = detail::split_engine_target(request.target);
    request.path = std::move(target.path);
    request.version = std::move(target.version);
    std::string_view rest_query = target.query;
    // Example: "a=1&b" gives ("a","1") and ("b","").
    while (!rest_query.empty()) {
      auto amp = rest_query.find('&');
      std::string_view pair = rest_query.substr(0, amp);
      auto eq = pair.find('=');
      request.query.emplace_back(
          percent_decode(pair.substr(0, eq)),
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
      rest_query = amp == std::string_view::npos ? std::string_view() : rest_query.substr(amp + 1);
    }
    return request;
  }

  // The body by its Content-Length, after what arrived with the head.
  bool read_body(int fd, EngineRequest& request, std::string rest) {
    std::size_t length = 0;
    // Without Content-Length the body is empty. Bytes past the length are dropped, since each
    // connection serves one request.
    if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
    char buffer[4096];
    while (rest.size() < length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      rest.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = rest.substr(0, length);
    return true;
  }

  void serve(int fd) {
    std::string rest;
    auto request = read_head(fd, rest);
    if (!request) return;
    // The head lines are copied under the lock once per request, so a later change does not affect
    // a reply already being written.
    std::string api = "Api-Version: " + api_version + "\r\n";
    {
      std::lock_guard lock(mutex);
      api += head_lines;
    }
    // Pings are counted but never added to `requests`, and no route can replace the ping answer.
    if (request->method == "GET" && request->path == "/_ping") {
      {
        std::lock_guard lock(mutex);
        ++pings;
      }
      read_body(fd, *request, std::move(rest));
      write_all(fd, "HTTP/1.1 200 OK\r\n" + api +
                        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nOK");
      return;
    }
    std::optional<Route> route;
    {
      std::lock_guard lock(mutex);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method == request->method && detail::route_matches(it->path, request->path)) {
          route = *it;
          break;
        }
      }
    }
    // A route marked before_body leaves the body unread, so its request is recorded with an empty
    // body.
    if (!(route && route->before_body) && !read_body(fd, *request, std::move(rest))) return;
    {
      std::lock_guard lock(mutex);
      requests.push_back(*request);
      arrived.notify_all();
    }
    // The handler runs outside the lock, so it can call this engine's locking methods without
    // blocking on the mutex.
    EngineReply reply =
        route ? route->handler(*request) : EngineReply::error(404, "page not found");
    if (reply.take_over) {
      // The descriptor passes to `take_over` with no head written; the listener closes it after
      // `serve` returns.
      reply.take_over(fd);
      return;
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n" + api;
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.generated) {
      const GeneratedBody& body = *reply.generated;
      head += body.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                           : "Content-Length: " + std::to_string(body.size) + "\r\n\r\n";
      if (!write_all(fd, head)) return;
      // The body is produced in pieces of up to 64 KiB. The closing chunk is sent only when `send`
      // reports that the whole body went out.
      const bool whole = body.send(64 * 1024, [&](const std::string& piece) {
        return body.chunked ? write_chunk(fd, piece) : write_all(fd, piece);
      });
      if (whole && body.chunked) write_all(fd, "0\r\n\r\n");
    } else if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!write_all(fd, head)) return;
      for (const auto& chunk : reply.chunks) {
        if (chunk.empty()) continue;
        if (!write_chunk(fd, chunk)) return;
      }
      // Called until it returns nullopt. Empty results are skipped, for the same reason as the
      // fixed chunks.
      if (reply.more) {
        while (auto chunk = reply.more()) {
          if (chunk->empty()) continue;
          if (!write_chunk(fd, *chunk)) return;
        }
      }
      write_all(fd, "0\r\n\r\n");
    } else {
      // 204 and 304 replies get no Content-Length line.
      if (reply.status != 204 && reply.status != 304) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
      head += "\r\n";
      write_all(fd, head + reply.body);
    }
    if (reply.before_body) return;  // closed with the body unread
    ::shutdown(fd, SHUT_WR);
  }
};

FakeEngine::FakeEngine(std::string api_version) : impl_(std::make_unique<Impl>()) {
  impl_->api_version = std::move(api_version);
  // The listener is the last member, so it stops, and its connections end, before the other
  // members are destroyed.
  impl_->listener.emplace("vorn-fake-engine", [impl = impl_.get()](int fd) { impl->serve(fd); });
}

FakeEngine::~FakeEngine() { impl_->listener->stop(); }

const std::string& FakeEngine::socket_path() const { return impl_->listener->path(); }
std::string FakeEngine::host() const { return "unix://" + impl_->listener->path(); }

void FakeEngine::add_head_line(const std::string& name, const std::string& value) {
  std::lock_guard lock(impl_->mutex);
  impl_->head_lines += name + ": " + value + "\r\n";
}

void FakeEngine::clear_head_lines() {
  std::lock_guard lock(impl_->mutex);
  impl_->head_lines.clear();
}

// The handler overload appends the new route last, so `back()` is that route when before_body is
// set on it.
void FakeEngine::on(std::string method, std::string path, EngineReply reply) {
  const bool before_body = reply.before_body;
  on(std::move(method), std::move(path), [reply](const EngineRequest&) { return reply; });
  std::lock_guard lock(impl_->mutex);
  impl_->routes.back().before_body = before_body;
}

// Replaces any route with the same method and exactly the same path string.
void FakeEngine::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->routes,
                [&](const Impl::Route& r) { return r.method == method && r.path == path; });
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::vector<EngineRequest> FakeEngine::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// `path` is a route pattern matched against each recorded path.
std::vector<EngineRequest> FakeEngine::requests(std::string_view method,
                                                std::string_view path) const {
  std::vector<EngineRequest> out;
  for (auto& r : requests()) {
    if (r.method == method && detail::route_matches(path, r.path)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeEngine::request_lines() const {
  std::vector<std::string> out;
  for (auto& r : requests()) out.push_back(r.method + " " + r.path);
  return out;
}

// `nth` counts from 0 among matching requests; nth=1 asks for the second. Gives nullopt if none
// arrives before the timeout.
std::optional<EngineRequest> FakeEngine::wait_for(std::string_view method, std::string_view path,
                                                  std::size_t nth,
                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<EngineRequest> found;
  impl_->arrived.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->requests) {
      if (r.method == method && detail::route_matches(path, r.path) && seen++ == nth) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t FakeEngine::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

void FakeEngine::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace test_support
