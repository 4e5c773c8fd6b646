// libcurl's multi interface on the Asio reactor.
//
// One Core per Client: a multi handle (the connection pool) and everything curl touches,
// all used on one strand (or on the executor itself where one thread alone runs it). Curl tells us
// which sockets to watch (socket callback) and when to call it back (timer callback); we watch the
// sockets with stream_descriptors that never own the descriptor (curl opens and closes them) and
// drive curl with curl_multi_socket_action. A socket stays with the reactor from its first watch
// until curl closes it (close-socket callback), also while its connection waits in the pool for
// the next request: registering it anew for each request would cost two system calls and more
// than the rest of a small request. A Transfer (transfer.h) is one easy handle.
//
// Shutting the run time down must not leave coroutine frames waiting in our handlers for
// ever (they hold the client, which holds them): a service of the execution context
// destroys every stored handler at shutdown.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "easy_pool.h"
#include "rules.h"
#include "vornlib/http.h"

namespace vornlib::http {

namespace asio = boost::asio;

class CurlService;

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
  // The idle time-out of every transfer that is not a stream, kept by one timer, due at
  // the first instant one of them may have been idle for Settings::idle_timeout: a timer
  // of each transfer's own, made and cancelled at every request, would cost more than
  // the rest of a small request.
  void watch_idle(const Transfer& t);
  void check_idle();
  void arm_idle_timer(std::chrono::steady_clock::time_point due);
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
  // Curl closes a socket: it leaves the reactor first.
  static int on_close_socket(void* userp, curl_socket_t fd);
  void forget_socket(curl_socket_t fd);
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
  std::optional<asio::steady_timer> idle_timer;
  bool idle_watched = false;  // `idle_timer` is due
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  CurlService* service = nullptr;  // null once the context has shut down
  bool closing = false;
  // Set while a transfer is being added, and whether curl asked for an action at once
  // meanwhile.
  bool adding = false;
  bool due_at_once = false;

  CheckedUrls checked_urls;
  EasyPool easies{settings, &Core::on_close_socket, this};
};

// Destroys every handler that a coroutine left waiting when its context shuts down.
class CurlService : public asio::execution_context::service {
 public:
  using key_type = CurlService;
  static inline asio::execution_context::id id;
  explicit CurlService(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Core>& core);
  void remove(Core* core);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Core>> cores_;
};

}  // namespace vornlib::http
