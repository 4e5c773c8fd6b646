#include "multi.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <utility>

#include "base/run_time.h"
#include "base/walled.h"
#include "transfer.h"

namespace vornlib::http {

namespace {

constexpr const char* kNotResent = "connection closed without an answer; not sent again";
constexpr const char* kTimedOut = "operation timed out";

// What a socket or timer callback returns to fail the multi handle's transfers.
constexpr int kMultiCallbackFailed = -1;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_global() { static CurlGlobal once; }

}  // namespace

void CurlService::add(const std::shared_ptr<Core>& core) {
  std::lock_guard lock(mutex_);
  cores_.push_back(core);
}

void CurlService::remove(Core* core) {
  std::lock_guard lock(mutex_);
  std::erase_if(cores_, [&](const std::weak_ptr<Core>& w) {
    auto c = w.lock();
    return !c || c.get() == core;
  });
}

void CurlService::shutdown() {
  std::vector<std::shared_ptr<Core>> cores;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : cores_) {
      if (auto c = w.lock()) cores.push_back(std::move(c));
    }
    cores_.clear();
  }
  for (auto& c : cores) c->shutdown();
}

Core::Core(asio::any_io_executor ex, Settings s)
    : executor(ex),
      strand(base::runs_on_one_thread(ex) ? ex : asio::any_io_executor(asio::make_strand(ex))),
      settings(std::move(s)) {
  curl_global();
  multi = new_multi();
  timer.emplace(strand);
  idle_timer.emplace(strand);
}

CURLM* Core::new_multi() {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
  return m;
}

void Core::forget_sockets() {
  for (auto& [fd, s] : sockets) {
    s->alive = false;
    boost::system::error_code ignored;
    s->descriptor.cancel(ignored);
    s->descriptor.release();
  }
  sockets.clear();
}

Core::~Core() {
  if (service) service->remove(this);
  closing = true;
  forget_sockets();
  active.clear();
  timer.reset();
  idle_timer.reset();
  curl_multi_cleanup(multi);
}

void Core::shutdown() {
  std::vector<asio::any_completion_handler<void(HeadResult)>> heads;
  std::vector<asio::any_completion_handler<void(ChunkResult)>> chunks;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
  service = nullptr;
  transfers.swap(active);
  for (auto& [easy, t] : transfers) {
    curl_multi_remove_handle(multi, easy);
    t->in_multi = false;
    t->done = true;
    t->release_waiters(heads, chunks);
  }
  closing = true;
  for (auto& [fd, s] : sockets) {
    s->alive = false;
    s->descriptor.release();
  }
  sockets.clear();
  timer.reset();
  idle_timer.reset();
  // The handlers own coroutine frames that may own this core: destroy them last.
  transfers.clear();
  heads.clear();
  chunks.clear();
}

int Core::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* core = static_cast<Core*>(userp);
  return base::walled(core->callback_failure, kMultiCallbackFailed, [&] {
    base::fault_point::pass("http timer");
    return set_timer(core, timeout_ms);
  });
}

int Core::set_timer(Core* core, long timeout_ms) {
  if (core->closing || !core->timer) return 0;
  if (timeout_ms < 0) {
    core->timer->cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // "At once", as curl asks after every new transfer: right after the transfer is
    // added, or else a turn of the strand, does it without setting the reactor's timer
    // twice. The action must not run inside this callback; a stale timer left armed only
    // calls curl once more for nothing.
    if (core->adding) {
      core->due_at_once = true;
      return 0;
    }
    asio::post(core->strand, [weak = core->weak_from_this()] {
      if (auto c = weak.lock(); c && !c->closing) c->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  core->timer->expires_after(std::chrono::milliseconds(timeout_ms));
  core->timer->async_wait([weak = core->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && !c->closing) c->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

int Core::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* core = static_cast<Core*>(userp);
  return base::walled(core->callback_failure, kMultiCallbackFailed, [&] {
    base::fault_point::pass("http socket");
    return watch_socket(core, fd, what);
  });
}

int Core::watch_socket(Core* core, curl_socket_t fd, int what) {
  if (core->closing) return 0;
  auto it = core->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    // Watched no more, but kept until curl closes it (a wait still pending ends in an
    // action that curl finds nothing to do for).
    if (it != core->sockets.end()) it->second->want = 0;
    return 0;
  }
  std::shared_ptr<Socket> s;
  if (it == core->sockets.end()) {
    s = std::make_shared<Socket>(core->strand, fd);
    core->sockets.emplace(fd, s);
  } else {
    s = it->second;
  }
  s->want = what;
  core->arm(s);
  return 0;
}

int Core::on_close_socket(void* userp, curl_socket_t fd) {
  try {
    static_cast<Core*>(userp)->forget_socket(fd);
  } catch (...) {
    // Nothing of it may reach curl; the descriptor is closed all the same.
  }
  return ::close(fd);
}

void Core::forget_socket(curl_socket_t fd) {
  auto it = sockets.find(fd);
  if (it == sockets.end()) return;
  auto s = it->second;
  sockets.erase(it);
  s->alive = false;
  boost::system::error_code ignored;
  s->descriptor.cancel(ignored);
  s->descriptor.release();
}

void Core::arm(const std::shared_ptr<Socket>& s) {
  if (!s->alive) return;
  auto watch = [&](bool Socket::*pending, asio::posix::stream_descriptor::wait_type wait,
                   int selected) {
    (*s).*pending = true;
    s->descriptor.async_wait(
        wait, [weak = weak_from_this(), s, pending, selected](boost::system::error_code ec) {
          (*s).*pending = false;
          if (ec || !s->alive) return;
          auto c = weak.lock();
          if (!c || c->closing) return;
          c->action(s->fd, selected);
          c->arm(s);
        });
  };
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    watch(&Socket::reading, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    watch(&Socket::writing, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
  }
}

void Core::action(curl_socket_t fd, int mask) {
  auto self = shared_from_this();
  int running = 0;
  curl_multi_socket_action(multi, fd, mask, &running);
  check_done();
  if (callback_failure) restart();
}

void Core::restart() {
  const std::string cause = base::exception_text(std::exchange(callback_failure, nullptr));
  auto self = shared_from_this();
  // curl fails every later transfer of a multi handle whose callback failed, and the
  // connections it pools go with it: a new one starts afresh.
  closing = true;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
  transfers.swap(active);
  for (auto& [easy, t] : transfers) {
    curl_multi_remove_handle(multi, easy);
    t->in_multi = false;
    t->release_head();
    t->fail(t->ended_by(cause));
  }
  forget_sockets();
  if (timer) timer->cancel();
  curl_multi_cleanup(multi);
  multi = new_multi();
  callback_failure = nullptr;
  closing = false;
}

void Core::restart_soon() {
  if (!callback_failure) return;
  asio::post(strand, [weak = weak_from_this()] {
    if (auto c = weak.lock(); c && c->callback_failure && !c->closing) c->restart();
  });
}

void Core::check_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    CURLcode code = msg->data.result;
    auto t = it->second;
    finish(*t, code);
  }
}

void Core::add(std::shared_ptr<Transfer> t) {
  active.emplace(t->easy, t);
  t->in_multi = true;
  t->last_activity = Clock::now();
  adding = true;
  due_at_once = false;
  CURLMcode rc = curl_multi_add_handle(multi, t->easy);
  adding = false;
  if (callback_failure) {
    // The transfer is in the multi handle, which the restart empties.
    restart();
    return;
  }
  if (rc != CURLM_OK) {
    active.erase(t->easy);
    t->in_multi = false;
    t->fail(http_failure(HttpError::Kind::Request, t->url(), curl_multi_strerror(rc)));
    return;
  }
  if (!t->streaming) watch_idle(*t);
  // Outside curl's callbacks now: the request starts in this turn of the strand, not
  // in one more.
  if (std::exchange(due_at_once, false)) action(CURL_SOCKET_TIMEOUT, 0);
}

void Core::watch_idle(const Transfer& t) {
  if (idle_watched) return;
  arm_idle_timer(t.last_activity + settings.idle_timeout);
}

void Core::arm_idle_timer(Clock::time_point due) {
  if (closing || !idle_timer) return;
  idle_watched = true;
  idle_timer->expires_at(due);
  idle_timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock(); c && !c->closing) c->check_idle();
  });
}

void Core::check_idle() {
  idle_watched = false;
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Transfer>> idle;
  std::optional<Clock::time_point> next;
  for (const auto& [easy, t] : active) {
    if (t->streaming || t->done) continue;
    const auto due = t->last_activity + settings.idle_timeout;
    if (now >= due) {
      idle.push_back(t);
    } else if (!next || due < *next) {
      next = due;
    }
  }
  for (const auto& t : idle) t->abort(kTimedOut);
  if (next) arm_idle_timer(*next);
}

void Core::finish(Transfer& t, CURLcode code) {
  auto keep = t.shared_from_this();
  curl_multi_remove_handle(multi, t.easy);
  active.erase(t.easy);
  t.in_multi = false;
  if (code == CURLE_OK) {
    t.done = true;
    if (t.holding_head) {
      t.holding_head = false;
      t.whole = true;
      t.announce_head();
      // Nothing asks curl about this transfer any more; the reader's thread may drop it.
      easies.give_back(t.easy, *t.request);
      t.easy = nullptr;
      return;
    }
    t.announce_head();
    t.deliver();
    return;
  }
  t.release_head();
  if (t.refused) {
    t.fail(std::move(*t.refused));
    return;
  }
  std::string cause = t.callback_failure ? base::exception_text(t.callback_failure)
                      : t.error_text[0]  ? std::string(t.error_text)
                                         : std::string(curl_easy_strerror(code));
  long redirects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::string url = effective ? effective : t.url();
  if (code == CURLE_TOO_MANY_REDIRECTS ||
      (code == CURLE_UNSUPPORTED_PROTOCOL && (redirects > 0 || t.head.status / 100 == 3))) {
    t.fail(http_failure(HttpError::Kind::Redirect, url, cause));
  } else if (t.head_ready) {
    t.fail(http_failure(HttpError::Kind::Body, std::nullopt, cause));
  } else {
    // A body handed over whole counts as sent whatever curl's sizes say: after a pooled
    // connection closed without an answer curl tries again on a fresh one, and when the
    // rewind that needs is refused, or that connection fails first, the sizes are those
    // of its own try again.
    bool refused = code == CURLE_SEND_FAIL_REWIND && t.resend_refused;
    HttpError error = http_failure(HttpError::Kind::Request, url, refused ? kNotResent : cause);
    error.sent = t.request_sent() || t.handed_whole;
    t.fail(std::move(error));
  }
}

}  // namespace vornlib::http
