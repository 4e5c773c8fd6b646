#include "wakeup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <unordered_map>
#include <utility>

namespace base::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class Wakeup::Pending {
 public:
  virtual ~Pending() = default;
  virtual asio::execution_context& context() = 0;
  // Posts the handler to its own executor with `ec`. Called once.
  virtual void complete(error_code ec) = 0;
};

// Keeps the handles of pending waits of one execution context so that its shut-down
// destroys them like the handlers of Asio's own pending operations.
class WakeupService : public asio::execution_context::service {
 public:
  using key_type = WakeupService;
  static asio::execution_context::id id;

  explicit WakeupService(asio::execution_context& context) : service(context) {}
  ~WakeupService() override { shutdown(); }

  // False once the context has shut down: the wait must not be parked here.
  bool add(std::shared_ptr<Wakeup> wakeup) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    auto* key = wakeup.get();
    pending_.emplace(key, std::move(wakeup));
    return true;
  }

  void remove(Wakeup* wakeup) {
    std::lock_guard lock(mutex_);
    pending_.erase(wakeup);
  }

 private:
  void shutdown() override {
    std::unordered_map<Wakeup*, std::shared_ptr<Wakeup>> pending;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      pending.swap(pending_);
    }
    // Destroying a handler destroys coroutine frames, whose destructors may fire other
    // wake-ups: no lock of ours is held here.
    for (auto& entry : pending) entry.second->abandon().reset();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<Wakeup*, std::shared_ptr<Wakeup>> pending_;
};

asio::execution_context::id WakeupService::id;

namespace {

template <class Handler>
class PendingHandler final : public Wakeup::Pending {
 public:
  explicit PendingHandler(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  asio::execution_context& context() override {
    return asio::query(*work_, asio::execution::context);
  }

  void complete(error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    // The work guard travels with the posted handler and ends on the context's own side
    // (when the handler runs, or when the context's shut-down destroys it). Released here,
    // on the firing thread, it could outlive the context: once the handler is queued the
    // resumed coroutine may finish and its owner destroy the context before this thread
    // gets to the release.
    auto work = std::exchange(work_, std::nullopt);
    asio::post(executor, [handler = std::move(handler_), work = std::move(work), ec]() mutable {
      handler(ec);
    });
  }

 private:
  Handler handler_;
  std::optional<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                      asio::execution::outstanding_work.tracked))>
      work_;
};

struct CancelHandler {
  std::shared_ptr<Wakeup> wakeup;
  void operator()(asio::cancellation_type type) const {
    constexpr auto kAny = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                          asio::cancellation_type::total;
    if ((type & kAny) != asio::cancellation_type::none) wakeup->cancel();
  }
};

struct WaitInitiation {
  std::shared_ptr<Wakeup> wakeup;
  template <class Handler>
  void operator()(Handler&& handler) {
    // The slot belongs to the waiting coroutine and is only emitted on from its own
    // context, so it is connected before the handler becomes visible to `fire`.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{wakeup});
    wakeup->start(
        std::make_unique<PendingHandler<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
  }
};

}  // namespace

Wakeup::Wakeup() = default;
Wakeup::~Wakeup() = default;

asio::awaitable<void> Wakeup::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      WaitInitiation{shared_from_this()}, asio::use_awaitable);
}

asio::awaitable<WaitEnd> Wakeup::wait_quietly() {
  // The error code comes back as a value: nothing is thrown for a cancellation. The
  // initiation, which owns a reference to this wake-up, is named
  // (CONTRIBUTING.md, "co_await and temporaries").
  WaitInitiation initiation{shared_from_this()};
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(error_code)>(std::move(initiation),
                                                              asio::as_tuple(asio::use_awaitable));
  co_return ec ? WaitEnd::Cancelled : WaitEnd::Done;
}

asio::awaitable<WaitEnd> Wakeup::wait_quietly(asio::cancellation_slot slot) {
  WaitInitiation initiation{shared_from_this()};
  auto token = asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      std::move(initiation), token);
  co_return ec ? WaitEnd::Cancelled : WaitEnd::Done;
}

void Wakeup::start(std::unique_ptr<Pending> pending) {
  std::unique_ptr<Pending> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  if (state_ == State::Fired) {
    pending->complete({});
    dropped = std::move(pending);
    return;
  }
  auto& service = asio::use_service<WakeupService>(pending->context());
  if (!service.add(shared_from_this())) {
    state_ = State::Cancelled;
    dropped = std::move(pending);
    return;
  }
  service_ = &service;
  pending_ = std::move(pending);
  state_ = State::Waiting;
}

bool Wakeup::fire() {
  std::unique_ptr<Pending> done;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Idle:
      state_ = State::Fired;
      return true;
    case State::Waiting:
      // Posting under the lock, still registered, keeps the context alive: its shut-down
      // needs this lock to abandon the wait. The post touches the context after the
      // handler is queued (it signals a waiting thread), when the handler may already
      // have run on another thread and its owner begun destroying the context, so the
      // wait leaves the service only once the post has returned.
      state_ = State::Fired;
      done = std::move(pending_);
      done->complete({});
      service_->remove(this);
      service_ = nullptr;
      return true;
    case State::Fired:
    case State::Cancelled:
      return false;
  }
  return false;
}

bool Wakeup::given_up() {
  std::lock_guard lock(mutex_);
  return state_ == State::Cancelled;
}

void Wakeup::cancel() {
  std::unique_ptr<Pending> done;
  std::lock_guard lock(mutex_);
  if (state_ != State::Waiting) return;
  state_ = State::Cancelled;
  // As in fire: registered until the post has returned.
  done = std::move(pending_);
  done->complete(asio::error::operation_aborted);
  service_->remove(this);
  service_ = nullptr;
}

std::unique_ptr<Wakeup::Pending> Wakeup::abandon() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Waiting) return nullptr;
  state_ = State::Cancelled;
  service_ = nullptr;
  return std::move(pending_);
}

}  // namespace base::detail
