// The public face of the HTTP client: a client shares one core (multi.h) among its
// copies, a request is checked and built into a transfer (transfer.h) and sent, and a
// response reads the transfer's head and body.
#include "vornlib/http.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/pieces.h"
#include "head.h"
#include "multi.h"
#include "rules.h"
#include "transfer.h"

namespace vornlib::http {

// --- Client -----------------------------------------------------------------------------

Client::Client(asio::any_io_executor executor, Settings settings)
    : core_(std::make_shared<Core>(executor, std::move(settings))) {
  auto& ctx = asio::query(executor, asio::execution::context);
  auto& service = asio::use_service<CurlService>(ctx);
  core_->service = &service;
  service.add(core_);
}

const Settings& Client::settings() const { return core_->settings; }

// --- Request ----------------------------------------------------------------------------

Request::Request(Client client, Method method, std::string url)
    : client_(std::move(client)), method_(method), url_(std::move(url)) {}

Request& Request::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer_auth(std::string_view token) {
  return header("Authorization", "Bearer " + std::string(token));
}

Request& Request::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

Request& Request::json(std::string text) {
  if (!has_header(headers_, "Content-Type")) header("Content-Type", "application/json");
  return body(std::move(text));
}

Request& Request::streaming() {
  streaming_ = true;
  return *this;
}

Request& Request::at_most_once() {
  at_most_once_ = true;
  return *this;
}

namespace {

constexpr const char* kCancelled = "request cancelled";

// A cancelled operation abandons its transfer.
void abandon_on_cancel(asio::cancellation_slot slot, const std::shared_ptr<Transfer>& t) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
    if (auto tt = weak.lock()) {
      asio::post(tt->core->strand, [tt] { tt->abort(kCancelled); });
    }
  });
}

struct SendOp {
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto t = transfer;
    auto core = t->core;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, core->strand);
    t->head_waiter.set(
        asio::any_completion_handler<void(HeadResult)>(std::forward<Handler>(handler)),
        asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked));
    abandon_on_cancel(slot, t);
    asio::post(core->strand, [t] { t->core->add(t); });
  }
};

struct ChunkOp {
  std::shared_ptr<Transfer> transfer;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto t = transfer;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, t->core->strand);
    auto work = asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
    asio::any_completion_handler<void(ChunkResult)> h(std::forward<Handler>(handler));
    abandon_on_cancel(slot, t);
    asio::post(t->core->strand, [t, h = std::move(h), work = std::move(work)]() mutable {
      t->chunk_waiter.set(std::move(h), std::move(work));
      t->deliver();
    });
  }
};

// The handle comes with what every request of the client has alike (EasyPool::take);
// this points it at the request and its transfer.
void aim(Transfer& t, const Outgoing& out) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_CURLU, out.url->handle.get());
  curl_easy_setopt(e, CURLOPT_URL, out.url->curl_text.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, out.header_list);
}

// The body of a request sent at most once goes through on_read, whose rewind on_seek
// refuses where a resend would need it.
void read_body_once(Transfer& t) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
}

void set_body(Transfer& t) {
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
  if (t.at_most_once && !t.body->empty()) {
    read_body_once(t);
  } else {
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.body->data());
  }
}

void set_method(Transfer& t, Method method) {
  switch (method) {
    case Method::Get:
      break;  // a handle taken is a GET (EasyPool::take, EasyPool::give_back)
    case Method::Post:
      set_body(t);
      break;
    case Method::Put:
      set_body(t);
      curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }
}

// A request without body bytes needs no rewind to go out again, so curl would resend
// it unasked; it never does that on a connection it has just opened.
void keep_from_resending(Transfer& t) {
  if (t.at_most_once && (!t.body || t.body->empty())) {
    curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
  }
}

// The transfer that sends `out` once.
base::Result<std::shared_ptr<Transfer>, HttpError> transfer_for(
    const std::shared_ptr<Core>& core, const std::shared_ptr<const Outgoing>& out) {
  auto t = std::make_shared<Transfer>(core);
  t->request = out;
  if (out->body) t->body = &*out->body;
  t->streaming = out->streaming;
  t->at_most_once = out->at_most_once;
  t->sensitive = out->sensitive;
  t->easy = core->easies.take();
  if (t->easy == nullptr) {
    return http_failure(HttpError::Kind::Builder, out->url->text, "out of memory for a request");
  }
  aim(*t, *out);
  if (const Proxies& proxies = core->settings.proxies; !one_proxy(proxies)) {
    curl_easy_setopt(t->easy, CURLOPT_PROXY, proxies.for_scheme(out->url->scheme).c_str());
  }
  set_method(*t, out->method);
  keep_from_resending(*t);
  return t;
}

}  // namespace

base::Result<std::shared_ptr<const Outgoing>, HttpError> Request::outgoing() {
  auto url = client_.core_->checked_urls.check(url_);
  if (!url) return url.error();
  if (!valid_headers(headers_)) {
    return http_failure(HttpError::Kind::Builder, (*url)->text, "invalid HTTP header");
  }
  auto out = std::make_shared<Outgoing>();
  out->url = std::move(*url);
  out->method = method_;
  out->header_list = header_lines(headers_, method_);
  // A body-less PUT still says Content-Length: 0.
  if (method_ != Method::Get) out->body = body_ ? std::move(*body_) : std::string();
  out->streaming = streaming_;
  out->at_most_once = at_most_once_;
  out->sensitive = sensitive(method_, *out->url, headers_);
  return std::shared_ptr<const Outgoing>(std::move(out));
}

asio::awaitable<base::Result<Response, HttpError>> Request::send() {
  return send_outgoing(client_.core_, outgoing());
}

asio::awaitable<base::Result<Response, HttpError>> Request::send_outgoing(
    std::shared_ptr<Core> core, base::Result<std::shared_ptr<const Outgoing>, HttpError> outgoing) {
  if (!outgoing) co_return outgoing.error();
  auto t = transfer_for(core, *outgoing);
  if (!t) co_return t.error();
  // The operation, an aggregate that owns the transfer, is named before it is awaited
  // (CONTRIBUTING.md, "co_await and temporaries").
  SendOp op{*t};
  HeadResult head = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HeadResult)>(
      std::move(op), asio::use_awaitable);
  if (!head) co_return head.error();
  co_return Response(std::move(*t));
}

PreparedRequest::PreparedRequest(Request request) : core_(request.client_.core_) {
  auto out = request.outgoing();
  if (out) {
    outgoing_ = std::move(*out);
  } else {
    error_ = std::make_shared<const HttpError>(out.error());
  }
}

asio::awaitable<base::Result<Response, HttpError>> PreparedRequest::send() const {
  if (error_) return Request::send_outgoing(core_, *error_);
  return Request::send_outgoing(core_, outgoing_);
}

// --- Response ---------------------------------------------------------------------------

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  // A transfer that ended before its head was handed over has nothing left to stop.
  if (t->whole) return;
  auto core = t->core;
  asio::post(core->strand, [t = std::move(t)] { t->abort(kCancelled); });
}

std::uint16_t Response::status() const { return transfer_->head.status; }
const std::string& Response::url() const { return transfer_->reply_url(); }
const Headers& Response::headers() const { return transfer_->head.headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  if (const std::string* value = head::field(transfer_->head.headers, name)) return *value;
  return std::nullopt;
}

asio::awaitable<ChunkResult> Response::chunk() {
  ChunkOp op{transfer_};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ChunkResult)>(
      std::move(op), asio::use_awaitable);
}

asio::awaitable<base::Result<std::string, HttpError>> Response::bytes() {
  const std::size_t limit = transfer_->core->settings.max_reply_size;
  auto too_large = [&] {
    return http_failure(HttpError::Kind::Body, transfer_->reply_url(),
                        "the reply's body is larger than " + std::to_string(limit) +
                            " bytes, the limit for a reply read whole");
  };
  // A length announced beyond the limit fails before a byte of the body is taken.
  if (const std::string* length = head::field(transfer_->head.headers, "Content-Length");
      length != nullptr && head::announces_more(*length, limit)) {
    HttpError error = too_large();
    co_return error;
  }
  base::Pieces all;
  if (transfer_->whole) {
    // All of it arrived before the head was handed over: no trip to the strand.
    Transfer& t = *transfer_;
    if (t.pending_bytes > limit) {
      HttpError error = too_large();
      co_return error;
    }
    for (auto& piece : t.pending) all.append(std::move(piece));
    t.pending.clear();
    t.pending_bytes = 0;
    std::string body = std::move(all).join();
    co_return body;
  }
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return piece.error();
    if (!*piece) break;
    if ((*piece)->size() > limit - all.size()) {
      HttpError error = too_large();
      co_return error;
    }
    all.append(std::move(**piece));
  }
  std::string body = std::move(all).join();
  co_return body;
}

}  // namespace vornlib::http
