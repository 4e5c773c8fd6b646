#include "base/stop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/run_time.h"

namespace base {

namespace asio = boost::asio;

struct StopSignal::Impl {
  Impl(Clock& c, Clock::Duration b, Clock::Duration g) : clock(c), bound(b), grace(g) {}
  Clock& clock;
  const Clock::Duration bound;
  const Clock::Duration grace;
  Event event;
  mutable std::mutex mutex;
  std::optional<Clock::SteadyTime> at;
  std::size_t deliveries = 0;
  // Set when the last delivery ends; a new one for each stretch with deliveries.
  std::shared_ptr<Event> deliveries_ended;
  // The operations of until_stop under way, linked through their watches.
  Watch* watches = nullptr;
};

// The cut-off of one operation of until_stop. Used only on the operation's executor,
// which one thread runs (the worker's run time), and shared with what the stop arms
// there, which may outlive the operation.
struct StopSignal::Cut {
  asio::cancellation_signal signal;
  // The wait for the grace, once the stop has started one: it ends with the operation,
  // so that nothing is left waiting on the clock.
  asio::cancellation_signal grace_wait;
  bool ended = false;  // the operation has ended: nothing to cut off any more
  bool made = false;   // the stop's grace ran out first and cancelled it
  void make() {
    if (ended || made) return;
    made = true;
    signal.emit(asio::cancellation_type::terminal);
  }
  void end() {
    ended = true;
    grace_wait.emit(asio::cancellation_type::terminal);
  }
};

// One operation of until_stop, in its coroutine's frame while the operation runs.
struct StopSignal::Watch {
  Watch* prev = nullptr;
  Watch* next = nullptr;
  Clock::Duration grace;
  asio::any_io_executor executor;
  std::shared_ptr<Cut> cut;
};

// Called with the mutex held, once a stop is requested: the cut-off is made on the
// operation's executor, at once or when the grace after the request has run out.
void StopSignal::arm(Watch& watch) {
  const auto deadline = *impl_->at + watch.grace;
  asio::post(watch.executor,
             [cut = watch.cut, executor = watch.executor, deadline, clock = &impl_->clock] {
               if (cut->ended) return;
               if (clock->now() >= deadline) return cut->make();
               asio::co_spawn(
                   executor,
                   [](std::shared_ptr<StopSignal::Cut> cut, Clock* clock,
                      Clock::SteadyTime deadline) -> asio::awaitable<void> {
                     // Named: a coroutine with no other variable must not await in a
                     // condition (CONTRIBUTING.md, "co_await and temporaries").
                     auto wait = clock->sleep_until_quietly(deadline);
                     if (co_await std::move(wait) == WaitEnd::Done) cut->make();
                   }(cut, clock, deadline),
                   asio::bind_cancellation_slot(cut->grace_wait.slot(), asio::detached));
             });
}

void StopSignal::link(Watch& watch) {
  std::lock_guard lock(impl_->mutex);
  watch.next = impl_->watches;
  if (watch.next != nullptr) watch.next->prev = &watch;
  impl_->watches = &watch;
  if (impl_->at) arm(watch);
}

void StopSignal::unlink(Watch& watch) {
  std::lock_guard lock(impl_->mutex);
  (watch.prev != nullptr ? watch.prev->next : impl_->watches) = watch.next;
  if (watch.next != nullptr) watch.next->prev = watch.prev;
}

// Made once the operation's coroutine has its executor and its awaiter's cancellation slot
// (`outside`), whose cancellation then reaches the operation too; ended with the operation.
class StopSignal::Watching {
 public:
  Watching(StopSignal& stop, Clock::Duration grace, asio::any_io_executor executor,
           asio::cancellation_slot outside)
      : stop_(stop),
        outside_(outside),
        watch_{nullptr, nullptr, grace, std::move(executor), std::make_shared<Cut>()} {
    if (outside_.is_connected()) {
      outside_.assign([cut = watch_.cut](asio::cancellation_type type) { cut->signal.emit(type); });
    }
    stop_.link(watch_);
  }
  ~Watching() {
    watch_.cut->end();
    stop_.unlink(watch_);
    if (outside_.is_connected()) outside_.clear();
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  Cut& cut() const { return *watch_.cut; }

 private:
  StopSignal& stop_;
  asio::cancellation_slot outside_;
  Watch watch_;
};

asio::awaitable<bool> until_stop(StopSignal* stop, StopAt at, asio::awaitable<void> op) {
  if (stop == nullptr) {
    co_await std::move(op);
    co_return true;
  }
  auto& impl = *stop->impl_;
  const Clock::Duration grace = at == StopAt::Request ? Clock::Duration::zero()
                                : at == StopAt::Grace ? impl.grace
                                                      : impl.bound;
  auto executor = co_await asio::this_coro::executor;
  // The operation runs with a cancellation of its own, which the stop emits; one from
  // outside this coroutine is passed on to it.
  asio::cancellation_slot outside = (co_await asio::this_coro::cancellation_state).slot();
  StopSignal::Watching watching(*stop, grace, executor, outside);
  auto running = asio::co_spawn(executor, std::move(op),
                                asio::bind_cancellation_slot(watching.cut().signal.slot(),
                                                             asio::as_tuple(asio::use_awaitable)));
  auto [failure] = co_await std::move(running);
  // Cut off, whatever it ended with (its cancellation, as a value or an exception) is no
  // outcome.
  if (watching.cut().made) co_return false;
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

asio::awaitable<void> StopSignal::sleep_until(Clock::SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  // The clock's own wait, cut off through a slot of its own: no operation to spawn, as
  // until_stop spawns one, at every idle step.
  asio::cancellation_slot outside = (co_await asio::this_coro::cancellation_state).slot();
  Watching watching(*this, Clock::Duration::zero(), executor, outside);
  auto sleeping = impl_->clock.sleep_until_quietly(deadline, watching.cut().signal.slot());
  (void)co_await std::move(sleeping);
}

StopSignal::StopSignal(Clock& clock, Clock::Duration bound, Clock::Duration grace)
    : impl_(std::make_unique<Impl>(clock, bound, grace)) {}
StopSignal::~StopSignal() = default;

void StopSignal::request() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->at) return;
    impl_->at = impl_->clock.now();
    for (Watch* watch = impl_->watches; watch != nullptr; watch = watch->next) arm(*watch);
  }
  impl_->event.set();
}

bool StopSignal::requested() const { return impl_->event.is_set(); }

asio::awaitable<void> StopSignal::wait() { co_await impl_->event.wait(); }

std::optional<Clock::SteadyTime> StopSignal::requested_at() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->at;
}

Clock::Duration StopSignal::time_left() const {
  const std::optional<Clock::SteadyTime> at = requested_at();
  if (!at) return impl_->bound;
  auto left = *at + impl_->bound - impl_->clock.now();
  return std::max(left, Clock::Duration::zero());
}

StopSignal::Delivery StopSignal::begin_delivery() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->deliveries++ == 0) impl_->deliveries_ended = std::make_shared<Event>();
  return Delivery(this);
}

StopSignal::Delivery::~Delivery() {
  if (signal_ == nullptr) return;
  std::shared_ptr<Event> ended;
  {
    std::lock_guard lock(signal_->impl_->mutex);
    if (--signal_->impl_->deliveries == 0) ended = std::move(signal_->impl_->deliveries_ended);
  }
  if (ended) ended->set();
}

asio::awaitable<void> StopSignal::deliveries_done() {
  std::shared_ptr<Event> ended;
  {
    std::lock_guard lock(impl_->mutex);
    ended = impl_->deliveries_ended;
  }
  // The waiter keeps the event alive: the last delivery may end while it waits.
  if (ended) co_await ended->wait();
}

}  // namespace base
