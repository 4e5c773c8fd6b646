// One request's transfer: its easy handle, what curl's callbacks take from it and give it,
// and how its head, body pieces and end reach the coroutine that awaits them, through
// stored completion handlers.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "head.h"
#include "rules.h"
#include "vornlib/http.h"
#include "vornlib/http_error.h"

namespace vornlib::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using HeadResult = base::Result<bool, HttpError>;
using ChunkResult = base::Result<std::optional<std::string>, HttpError>;

inline HttpError http_failure(HttpError::Kind kind, std::optional<std::string> url,
                              std::string cause) {
  return HttpError{kind, std::move(url), std::move(cause)};
}

// Work on the handler's executor stays counted while we hold the handler.
using Work = decltype(asio::prefer(std::declval<asio::any_io_executor>(),
                                   asio::execution::outstanding_work.tracked));

template <class Signature>
struct Waiter {
  asio::any_completion_handler<Signature> handler;
  std::optional<Work> work;

  explicit operator bool() const { return static_cast<bool>(handler); }

  // Boost 1.81's move assignment of any_completion_handler recurses for ever: swap.
  void set(asio::any_completion_handler<Signature> h, Work w) {
    handler.swap(h);
    work.emplace(std::move(w));
  }

  template <class... Args>
  void complete(const asio::any_io_executor& fallback, Args&&... args) {
    if (!handler) return;
    auto h = std::move(handler);
    asio::any_io_executor ex = work ? asio::any_io_executor(*work) : fallback;
    work.reset();
    asio::post(ex, [h = std::move(h), ... a = std::forward<Args>(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }
};

// What a request sends, checked and made into what curl takes: shared by the transfers
// that send it (a prepared request's, one after another), never changed.
struct Outgoing {
  Outgoing() = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing();

  std::shared_ptr<const CheckedUrl> url;
  Method method = Method::Get;
  curl_slist* header_list = nullptr;
  // A POST's or PUT's body bytes (a body-less PUT: empty); none for a GET.
  std::optional<std::string> body;
  bool streaming = false;
  bool at_most_once = false;
  // A body or credentials that a redirect must not carry to another origin.
  bool sensitive = false;
};

// The body pieces that wait for the reader, first in first out. A std::deque would do,
// but it allocates twice when it is made, which every transfer would pay for.
class Pieces {
 public:
  bool empty() const { return first_ == items_.size(); }
  std::string& front() { return items_[first_]; }
  void pop_front() {
    items_[first_++].clear();
    if (empty()) clear();
  }
  void emplace_back(const char* data, std::size_t size) { items_.emplace_back(data, size); }
  void clear() {
    items_.clear();
    first_ = 0;
  }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(first_); }
  auto end() { return items_.end(); }

 private:
  std::vector<std::string> items_;
  std::size_t first_ = 0;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<Core> core) : core(std::move(core)) {}
  ~Transfer();

  // Every member below is used on the core's strand only, except the head fields, which
  // are written before the head is announced and never after.
  std::shared_ptr<Core> core;
  CURL* easy = nullptr;
  // What it sends; `body` points at its body, if any.
  std::shared_ptr<const Outgoing> request;
  const std::string* body = nullptr;
  bool streaming = false;
  // A body or credentials that a redirect must not carry to another origin.
  bool sensitive = false;
  char error_text[CURL_ERROR_SIZE] = {};
  // Set when a redirect was refused; the transfer then ends with it.
  std::optional<HttpError> refused;
  // What one of its callbacks threw; curl was told to fail the transfer instead.
  std::exception_ptr callback_failure;

  // At most once: the body goes through on_read, and on_seek refuses the rewind that a
  // resend of it needs.
  bool at_most_once = false;
  std::size_t handed = 0;     // body bytes handed to curl
  bool handed_whole = false;  // the whole body was, since the last answer
  bool answered = false;      // a reply's status line arrived for the request under way
  bool resend_refused = false;

  // head
  head::Head head;
  // The URL the reply came from when it is not the request's (a redirect).
  std::string effective_url;
  bool head_ready = false;
  // A reply read whole whose head announces a length within the stream buffer is handed
  // over only once all of it is in, so that its reader takes the body without another
  // trip to the strand: each trip wakes a thread, which costs more than the poll itself.
  // `holding_head`: the head is complete but not announced yet.
  bool holding_head = false;
  // Set before the head is announced: the whole body is in `pending`, the easy handle is
  // gone, and the strand never touches this transfer again.
  bool whole = false;

  // progress
  bool in_multi = false;
  bool done = false;
  std::optional<HttpError> failure;
  Pieces pending;
  std::size_t pending_bytes = 0;
  bool paused = false;
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  // When something was last sent or received (Core::check_idle).
  Clock::time_point last_activity = Clock::now();

  Waiter<void(HeadResult)> head_waiter;
  Waiter<void(ChunkResult)> chunk_waiter;

  void announce_head();
  // Whether the head just completed may be held back until the body is in.
  bool may_hold_head() const;
  // Announces a head held back (before a failure of the body, or when more than the
  // stream buffer arrives after all).
  void release_head();
  void fail(HttpError error);
  // Whether the whole request (head and body) went out.
  bool request_sent() const;
  void deliver();
  void abort(std::string cause);
  void release_waiters(std::vector<asio::any_completion_handler<void(HeadResult)>>& heads,
                       std::vector<asio::any_completion_handler<void(ChunkResult)>>& chunks);

  // The request's URL, as it is given in errors.
  const std::string& url() const { return request->url->text; }
  // The URL the reply came from, after redirects.
  const std::string& reply_url() const { return effective_url.empty() ? url() : effective_url; }

  // The error of a transfer ended for `cause` by us rather than by curl.
  HttpError ended_by(std::string cause) const;

  // curl's callbacks, each walled (base/walled.h), and the work they do.
  static size_t on_header(char* data, size_t size, size_t n, void* userp);
  static size_t on_write(char* data, size_t size, size_t n, void* userp);
  static size_t on_read(char* buffer, size_t size, size_t n, void* userp);
  static int on_seek(void* userp, curl_off_t offset, int origin);
  static int on_progress(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                         curl_off_t ulnow);
  static size_t take_header(Transfer* t, std::string_view line);
  static size_t take_body(Transfer* t, char* data, size_t bytes);
  static size_t give_body(Transfer* t, char* buffer, size_t room);
  static int rewind(Transfer* t, curl_off_t offset, int origin);
  void note_progress(curl_off_t dlnow, curl_off_t ulnow);
};

}  // namespace vornlib::http
