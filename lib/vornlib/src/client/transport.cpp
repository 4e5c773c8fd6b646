// libcurl's multi interface on the Asio reactor.
//
// One Core per Client: a multi handle (the connection pool) and everything curl touches,
// all used on one strand (or on the executor itself where one thread alone runs it). Curl tells us
// which sockets to watch (socket callback) and when to call it back (timer callback); we watch the
// sockets with stream_descriptors that never own the descriptor (curl opens and closes them) and
// drive curl with curl_multi_socket_action. A Transfer is one easy handle; its head and body are
// handed to the awaiting coroutine through stored completion handlers.
//
// Shutting the run time down must not leave coroutine frames waiting in our handlers for
// ever (they hold the client, which holds them): a service of the execution context
// destroys every stored handler at shutdown.
#include <curl/curl.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/pieces.h"
#include "base/run_time.h"
#include "base/walled.h"
#include "head.h"
#include "vornlib/http.h"

namespace vornlib::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCancelled = "request cancelled";
constexpr const char* kTimedOut = "operation timed out";
constexpr const char* kNotResent = "connection closed without an answer; not sent again";

// What a write or header callback returns to fail its transfer.
constexpr std::size_t kWriteFailed = CURL_WRITEFUNC_ERROR;
// What a socket or timer callback returns to fail the multi handle's transfers.
constexpr int kMultiCallbackFailed = -1;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_global() { static CurlGlobal once; }

// Connections are opened close-on-exec, so that a program the agent starts (the secret
// store's helper, the opener) never holds one open after the agent has let it go.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpError http_failure(HttpError::Kind kind, std::optional<std::string> url, std::string cause) {
  return HttpError{kind, std::move(url), std::move(cause)};
}

using head::iequals;
using head::url_handle;
using head::url_part;

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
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

}  // namespace

using HeadResult = base::Result<bool, HttpError>;
using ChunkResult = base::Result<std::optional<std::string>, HttpError>;

class CurlService;

struct CheckedUrl {
  std::string text;
  bool has_user = false;
};

// The URL as curl will send it (its path as it is: a "." or ".." segment resolved away
// would send a request to another route), or the reason it cannot be used.
base::Result<CheckedUrl, HttpError> checked_url(const std::string& text) {
  auto u = url_handle();
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return http_failure(HttpError::Kind::Builder, std::nullopt, curl_url_strerror(rc));
  }
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  std::string normal = url_part(u.get(), CURLUPART_URL);
  if (normal.empty()) normal = text;
  if (scheme != "http" && scheme != "https") {
    return http_failure(HttpError::Kind::Builder, normal, "URL scheme is not allowed");
  }
  return CheckedUrl{normal, !url_part(u.get(), CURLUPART_USER).empty()};
}

struct Core : std::enable_shared_from_this<Core> {
  struct Socket {
    explicit Socket(asio::any_io_executor ex, curl_socket_t fd) : fd(fd), descriptor(ex, fd) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool alive = true;
  };

  Core(asio::any_io_executor executor, Settings settings);
  ~Core();

  void add(std::shared_ptr<Transfer> t);
  void finish(Transfer& t, CURLcode code);
  void check_done();
  void arm(const std::shared_ptr<Socket>& s);
  void action(curl_socket_t fd, int mask);
  // After a socket or timer callback failed: every transfer ends with its error, and a
  // new multi handle takes the next ones.
  void restart();
  // The same from a turn of its own, for a callback that failed inside a call to curl
  // made outside an action.
  void restart_soon();
  // Stops watching every socket: curl keeps them and closes them itself.
  void forget_sockets();
  void shutdown();

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static int watch_socket(Core* core, curl_socket_t fd, int what);
  static int set_timer(Core* core, long timeout_ms);
  CURLM* new_multi();

  asio::any_io_executor executor;
  // Where the members below are used: a strand of `executor`, unless one thread alone
  // runs its context (the agent's run time), where the strand's own queue would only add
  // a hand-off to each step of a transfer. Made once as an executor of any type: every
  // conversion allocates, and every transfer's timers and completions need one.
  asio::any_io_executor strand;
  Settings settings;
  CURLM* multi = nullptr;
  // What a socket or timer callback threw; curl was told to fail instead.
  std::exception_ptr callback_failure;
  std::optional<asio::steady_timer> timer;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  CurlService* service = nullptr;  // null once the context has shut down
  bool closing = false;
  // Set while a transfer is being added, and whether curl asked for an action at once
  // meanwhile.
  bool adding = false;
  bool due_at_once = false;

  // The URLs read before, as curl reads them: a client asks for the same few again and
  // again, and reading one costs more than the rest of building its request. Used from
  // any thread that sends.
  base::Result<CheckedUrl, HttpError> checked(const std::string& text);
  std::mutex checked_mutex;
  std::unordered_map<std::string, CheckedUrl> checked_urls;

  // Easy handles of ended transfers, reset to their defaults, for the next requests:
  // making one anew costs more than the rest of building a request. Used from any
  // thread; a handle given back is in no multi handle.
  CURL* take_easy();
  void give_back_easy(CURL* easy);
  std::mutex spare_mutex;
  std::vector<CURL*> spare_easies;
};

base::Result<CheckedUrl, HttpError> Core::checked(const std::string& text) {
  {
    std::lock_guard lock(checked_mutex);
    if (auto found = checked_urls.find(text); found != checked_urls.end()) return found->second;
  }
  auto url = checked_url(text);
  if (!url) return url;
  std::lock_guard lock(checked_mutex);
  // Bucket keys make URLs without end: the table starts afresh rather than grow.
  constexpr std::size_t kMostCheckedUrls = 64;
  if (checked_urls.size() >= kMostCheckedUrls) checked_urls.clear();
  checked_urls.emplace(text, *url);
  return url;
}

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<Core> core) : core(std::move(core)) {}
  ~Transfer() {
    if (easy) core->give_back_easy(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Every member below is used on the core's strand only, except the head fields, which
  // are written before the head is announced and never after.
  std::shared_ptr<Core> core;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::optional<std::string> body;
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
  std::deque<std::string> pending;
  std::size_t pending_bytes = 0;
  bool paused = false;
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  Clock::time_point last_activity = Clock::now();
  std::optional<asio::steady_timer> idle;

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
  void arm_idle();
  void abort(std::string cause);
  void release_waiters(std::vector<asio::any_completion_handler<void(HeadResult)>>& heads,
                       std::vector<asio::any_completion_handler<void(ChunkResult)>>& chunks);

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

CURL* Core::take_easy() {
  {
    std::lock_guard lock(spare_mutex);
    if (!spare_easies.empty()) {
      CURL* easy = spare_easies.back();
      spare_easies.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  // What every request of this client has alike is set once per handle, and stays while
  // the handle goes from request to request.
  const Settings& s = settings;
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_interval.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(s.pool_idle.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_pem) {
    curl_blob blob{const_cast<char*>(s.ca_pem->data()), s.ca_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  return easy;
}

void Core::give_back_easy(CURL* easy) {
  // What the request set of its own goes back to what a new handle has, so nothing of
  // it, and no pointer into its transfer, reaches the next request; the options every
  // request has alike stay (a reset and setting them anew cost more than the rest of a
  // request). Its connections stay with the multi handle.
  curl_easy_setopt(easy, CURLOPT_URL, nullptr);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  // After the body: setting one makes the handle's method POST, and a handle given back
  // is a GET, as a new one is.
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  {
    std::lock_guard lock(spare_mutex);
    // As many as requests run at once in an idle agent, with room to spare.
    constexpr std::size_t kMostSpareEasies = 8;
    if (spare_easies.size() < kMostSpareEasies) {
      spare_easies.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

// Destroys every handler that a coroutine left waiting when its context shuts down.
class CurlService : public asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline asio::execution_context::id id;
  explicit CurlService(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(mutex_);
    cores_.push_back(core);
  }
  void remove(Core* core) {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [&](const std::weak_ptr<Core>& w) {
      auto c = w.lock();
      return !c || c.get() == core;
    });
  }

 private:
  void shutdown() override {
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

  std::mutex mutex_;
  std::vector<std::weak_ptr<Core>> cores_;
};

Core::Core(asio::any_io_executor ex, Settings s)
    : executor(ex),
      strand(base::runs_on_one_thread(ex) ? ex : asio::any_io_executor(asio::make_strand(ex))),
      settings(std::move(s)) {
  curl_global();
  multi = new_multi();
  timer.emplace(strand);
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
  curl_multi_cleanup(multi);
  for (CURL* easy : spare_easies) curl_easy_cleanup(easy);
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
    t->idle.reset();
  }
  closing = true;
  for (auto& [fd, s] : sockets) {
    s->alive = false;
    s->descriptor.release();
  }
  sockets.clear();
  timer.reset();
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
    if (it != core->sockets.end()) {
      auto s = it->second;
      core->sockets.erase(it);
      s->alive = false;
      boost::system::error_code ignored;
      s->descriptor.cancel(ignored);
      s->descriptor.release();
    }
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
    t->idle.reset();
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
    t->fail(http_failure(HttpError::Kind::Request, t->url, curl_multi_strerror(rc)));
    return;
  }
  if (!t->streaming) t->arm_idle();
  // Outside curl's callbacks now: the request starts in this turn of the strand, not
  // in one more.
  if (std::exchange(due_at_once, false)) action(CURL_SOCKET_TIMEOUT, 0);
}

void Core::finish(Transfer& t, CURLcode code) {
  auto keep = t.shared_from_this();
  curl_multi_remove_handle(multi, t.easy);
  active.erase(t.easy);
  t.in_multi = false;
  t.idle.reset();
  if (code == CURLE_OK) {
    t.done = true;
    if (t.holding_head) {
      t.holding_head = false;
      t.whole = true;
      t.announce_head();
      // Nothing asks curl about this transfer any more; the reader's thread may drop it.
      give_back_easy(t.easy);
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
  std::string url = effective ? effective : t.url;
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

HttpError Transfer::ended_by(std::string cause) const {
  if (head_ready) return http_failure(HttpError::Kind::Body, std::nullopt, std::move(cause));
  HttpError error = http_failure(HttpError::Kind::Request, url, std::move(cause));
  error.sent = request_sent() || handed_whole;
  return error;
}

bool Transfer::request_sent() const {
  // The head counts in the request size, the body in the upload size.
  long head = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &head);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  std::size_t body_size = body ? body->size() : 0;
  return head > 0 && static_cast<std::size_t>(uploaded) >= body_size;
}

bool Transfer::may_hold_head() const {
  if (streaming) return false;
  auto length = head::plain_length(head.headers);
  return length && *length <= core->settings.stream_buffer_limit;
}

void Transfer::release_head() {
  if (!holding_head) return;
  holding_head = false;
  announce_head();
}

void Transfer::announce_head() {
  if (head_ready) return;
  head_ready = true;
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  effective_url = effective ? effective : url;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  head.status = static_cast<std::uint16_t>(code);
  head_waiter.complete(core->strand, HeadResult(true));
}

void Transfer::fail(HttpError error) {
  done = true;
  if (!failure) failure = std::move(error);
  if (!head_ready) {
    head_waiter.complete(core->strand, HeadResult(*failure));
  }
  deliver();
}

// Hands the next piece (or the end, or the failure) to a waiting reader, and lets a
// paused transfer go on once the reader has caught up.
void Transfer::deliver() {
  if (!chunk_waiter) return;
  if (!pending.empty()) {
    std::string piece = std::move(pending.front());
    pending.pop_front();
    pending_bytes -= piece.size();
    chunk_waiter.complete(core->strand, ChunkResult(std::optional<std::string>(std::move(piece))));
    if (paused && in_multi && pending_bytes <= core->settings.stream_buffer_limit / 2) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
      // Resuming hands curl's held bytes to on_write at once, which may fail.
      if (callback_failure) abort(base::exception_text(callback_failure));
      core->restart_soon();
    }
    return;
  }
  if (!done) return;
  if (failure) {
    chunk_waiter.complete(core->strand, ChunkResult(*failure));
  } else {
    chunk_waiter.complete(core->strand, ChunkResult(std::optional<std::string>()));
  }
}

void Transfer::arm_idle() {
  if (!idle) idle.emplace(core->strand);
  idle->expires_at(last_activity + core->settings.idle_timeout);
  idle->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto t = weak.lock();
    if (!t || t->done || !t->in_multi) return;
    if (Clock::now() - t->last_activity >= t->core->settings.idle_timeout) {
      t->abort(kTimedOut);
    } else {
      t->arm_idle();
    }
  });
}

void Transfer::abort(std::string cause) {
  if (done) return;
  auto keep = shared_from_this();
  if (in_multi) {
    curl_multi_remove_handle(core->multi, easy);
    core->active.erase(easy);
    in_multi = false;
    core->restart_soon();
  }
  idle.reset();
  release_head();
  if (head_ready) {
    fail(http_failure(HttpError::Kind::Body, std::nullopt, cause));
  } else {
    fail(http_failure(HttpError::Kind::Request, url, cause));
  }
}

void Transfer::release_waiters(
    std::vector<asio::any_completion_handler<void(HeadResult)>>& heads,
    std::vector<asio::any_completion_handler<void(ChunkResult)>>& chunks) {
  if (head_waiter) heads.push_back(std::move(head_waiter.handler));
  if (chunk_waiter) chunks.push_back(std::move(chunk_waiter.handler));
  head_waiter.work.reset();
  chunk_waiter.work.reset();
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, kWriteFailed, [&] {
    base::fault_point::pass("http header");
    return take_header(t, std::string_view(data, size * n));
  });
}

size_t Transfer::take_header(Transfer* t, std::string_view line) {
  const size_t taken = line.size();
  t->last_activity = Clock::now();
  if (t->head_ready || t->holding_head) return taken;  // trailers
  switch (head::take_line(t->head, line)) {
    case head::Line::Status:
      t->answered = true;
      return taken;
    case head::Line::Field:
      return taken;
    case head::Line::End:
      break;
  }
  // The end of one reply's head: the final one unless curl is going to follow it.
  const head::Ending ending = head::ending(t->head);
  if (ending == head::Ending::Redirect) {
    long redirects = 0;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
    char* current = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
    // Past the limit curl follows nothing and fails on its own.
    if (redirects < t->core->settings.max_redirects) {
      t->refused = head::refused_redirect(current ? current : t->url, *head::location(t->head),
                                          t->sensitive);
      // Stops the transfer before curl follows (a short count is a write error).
      if (t->refused) return 0;
    }
  }
  if (ending == head::Ending::Final) {
    if (t->may_hold_head()) {
      t->holding_head = true;
    } else {
      t->announce_head();
    }
  }
  return taken;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, kWriteFailed, [&] {
    base::fault_point::pass("http body");
    return take_body(t, data, size * n);
  });
}

size_t Transfer::take_body(Transfer* t, char* data, size_t bytes) {
  t->last_activity = Clock::now();
  // More than the head announced: hold nothing back beyond the stream buffer.
  if (t->holding_head && t->pending_bytes + bytes > t->core->settings.stream_buffer_limit) {
    t->release_head();
  }
  if (!t->holding_head) t->announce_head();
  if (!t->pending.empty() && t->pending_bytes + bytes > t->core->settings.stream_buffer_limit) {
    // The reader is behind: curl keeps these bytes and offers them again on resume.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending.emplace_back(data, bytes);
  t->pending_bytes += bytes;
  t->deliver();
  return bytes;
}

size_t Transfer::on_read(char* buffer, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, size_t{CURL_READFUNC_ABORT}, [&] {
    base::fault_point::pass("http upload");
    return give_body(t, buffer, size * n);
  });
}

size_t Transfer::give_body(Transfer* t, char* buffer, size_t room) {
  std::size_t count = std::min(room, t->body->size() - t->handed);
  std::memcpy(buffer, t->body->data() + t->handed, count);
  t->handed += count;
  if (t->handed == t->body->size()) t->handed_whole = true;
  return count;
}

int Transfer::on_seek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  return base::walled(t->callback_failure, CURL_SEEKFUNC_FAIL, [&] {
    base::fault_point::pass("http rewind");
    return rewind(t, offset, origin);
  });
}

int Transfer::rewind(Transfer* t, curl_off_t offset, int origin) {
  // A rewind after an answer sends the body on as a redirect asks; one without any is
  // the resend of a request that may have arrived.
  if (!t->answered) {
    t->resend_refused = true;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
  t->handed = 0;
  t->handed_whole = false;
  t->answered = false;
  return CURL_SEEKFUNC_OK;
}

int Transfer::on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  // Any value but 0 aborts the transfer.
  return base::walled(t->callback_failure, 1, [&] {
    base::fault_point::pass("http progress");
    t->note_progress(dlnow, ulnow);
    return 0;
  });
}

void Transfer::note_progress(curl_off_t dlnow, curl_off_t ulnow) {
  if (dlnow != seen_down || ulnow != seen_up) {
    seen_down = dlnow;
    seen_up = ulnow;
    last_activity = Clock::now();
  }
}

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
  bool has_type = std::any_of(headers_.begin(), headers_.end(),
                              [](const auto& h) { return iequals(h.first, "Content-Type"); });
  if (!has_type) header("Content-Type", "application/json");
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
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        if (auto tt = weak.lock()) {
          asio::post(tt->core->strand, [tt] { tt->abort(kCancelled); });
        }
      });
    }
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
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        if (auto tt = weak.lock()) {
          asio::post(tt->core->strand, [tt] { tt->abort(kCancelled); });
        }
      });
    }
    asio::post(t->core->strand, [t, h = std::move(h), work = std::move(work)]() mutable {
      t->chunk_waiter.set(std::move(h), std::move(work));
      t->deliver();
    });
  }
};

}  // namespace

asio::awaitable<base::Result<Response, HttpError>> Request::send() {
  auto url = client_.core_->checked(url_);
  if (!url) co_return url.error();
  for (const auto& [name, value] : headers_) {
    if (!is_token(name) || value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      co_return http_failure(HttpError::Kind::Builder, url->text, "invalid HTTP header");
    }
  }

  auto t = std::make_shared<Transfer>(client_.core_);
  t->url = url->text;
  t->streaming = streaming_;
  t->at_most_once = at_most_once_;
  t->sensitive = method_ != Method::Get || url->has_user ||
                 std::any_of(headers_.begin(), headers_.end(),
                             [](const auto& h) { return iequals(h.first, "Authorization"); });
  t->easy = client_.core_->take_easy();
  if (t->easy == nullptr) {
    co_return http_failure(HttpError::Kind::Builder, url->text, "out of memory for a request");
  }
  // The handle comes with what every request of the client has alike (Core::take_easy).
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());

  bool has_type = false;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers_) {
    if (iequals(name, "Content-Type")) has_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // curl sends "Accept: */*" of its own. With a body, it would ask for 100-continue on a
  // large one and label it as a form; a GET has neither.
  if (method_ != Method::Get) {
    list = curl_slist_append(list, "Expect:");
    if (!has_type) list = curl_slist_append(list, "Content-Type:");
  }
  t->header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  switch (method_) {
    case Method::Get:
      break;  // a handle taken is a GET (Core::take_easy, Core::give_back_easy)
    case Method::Post:
    case Method::Put:
      // A body-less PUT still says Content-Length: 0.
      t->body = body_ ? std::move(*body_) : std::string();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
      if (t->at_most_once && !t->body->empty()) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
      }
      if (method_ == Method::Put) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }
  // A request without body bytes needs no rewind to go out again, so curl would resend
  // it unasked; it never does that on a connection it has just opened.
  if (t->at_most_once && (!t->body || t->body->empty())) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }

  // g++ 12 may destroy a temporary of a co_await expression twice: keep owners named.
  SendOp op{t};
  HeadResult head = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HeadResult)>(
      std::move(op), asio::use_awaitable);
  if (!head) co_return head.error();
  co_return Response(t);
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
const std::string& Response::url() const { return transfer_->effective_url; }
const Headers& Response::headers() const { return transfer_->head.headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : transfer_->head.headers) {
    if (iequals(n, name)) return v;
  }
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
    return http_failure(HttpError::Kind::Body, transfer_->effective_url,
                        "the reply's body is larger than " + std::to_string(limit) +
                            " bytes, the limit for a reply read whole");
  };
  // A length announced beyond the limit fails before a byte of the body is taken.
  if (auto length = header("Content-Length"); length && head::announces_more(*length, limit)) {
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
