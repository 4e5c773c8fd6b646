#include "test_support/fake_server.h"

#include "fake_server_impl.h"
#include "test_support/test_ca.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

namespace test_support {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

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

Faults& Faults::go_down_after_body() {
  state_->add({State::Kind::DownAfterBody}, 1);
  return *this;
}

Faults& Faults::hang(std::size_t times) {
  state_->add({State::Kind::Hang}, times);
  return *this;
}

std::size_t Faults::pending() const { return state_->pending(); }


Route& Route::reply(Reply reply) {
  state_->make = nullptr;
  state_->replies = {std::move(reply)};
  state_->next = 0;
  return *this;
}

Route& Route::then(Reply reply) {
  state_->replies.push_back(std::move(reply));
  return *this;
}

Route& Route::reply_with(std::function<Reply(const RecordedRequest&)> make) {
  state_->make = std::move(make);
  return *this;
}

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


Gate::Gate() : state_(std::make_shared<State>()) {}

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

Reply& Reply::held_by(const Gate& gate) {
  this->gate = gate.state_;
  return *this;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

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


FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    TestCertificates certs = make_test_certificates();
    impl_->ca_pem = certs.ca_pem;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certs.cert_pem));
    impl_->tls->use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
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

Route FakeServer::on(std::string method, std::string path) {
  std::lock_guard lock(impl_->mutex);
  for (auto& r : impl_->routes) {
    if (r.method == method && r.path == path) return Route(r.state);
  }
  auto state = std::make_shared<Route::State>();
  impl_->routes.push_back({std::move(method), path, path_segments(path), state});
  return Route(state);
}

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
  std::erase_if(out, [](const RecordedRequest& r) { return !r.fault.empty(); });
  return out;
}

std::vector<RecordedRequest> FakeServer::requests_from(std::size_t first) const {
  std::lock_guard lock(impl_->mutex);
  if (first >= impl_->recorded.size()) return {};
  return {impl_->recorded.begin() + static_cast<std::ptrdiff_t>(first), impl_->recorded.end()};
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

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

void FakeServer::put_piece(std::uint64_t bucket, const std::string& key, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->buckets[bucket].key(key).pieces.push_back(std::move(bytes));
  impl_->notify_locked();
}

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
  impl_->buckets[bucket].key(key).break_after = bytes;
  impl_->notify_locked();
}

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

std::string FakeServer::whole_key_mismatch(std::uint64_t bucket, const std::string& key,
                                           std::string_view expected) const {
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

void FakeServer::accept_session(const std::string& token, const std::string& node_id) {
  accept_client();
  accept_login(token);
  register_node_as(node_id);
  accept_node_reports();
  queue_commands({});
}

}  // namespace test_support
