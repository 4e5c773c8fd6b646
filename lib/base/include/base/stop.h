// Cutting work off at a stop: the one way the agent's waits and requests give way when
// it is asked to stop.
//
//   base::StopSignal stop(clock, 5s, 2s);                    // the bound, the grace
//   auto sent = co_await base::until_stop(&stop, base::StopAt::Grace, send_request());
//   if (!sent) ...  // cut off: the grace after the request ran out first
//
// A stop has three instants, each counted from its request (StopAt): the request itself,
// the grace a step in flight gets, and the bound of the whole stop. until_stop runs an
// operation until it ends or until the stop reaches the instant given:
//   - it ends first: true (with a value: its value); its exception propagates;
//   - the stop's instant comes first: the operation is cancelled (terminal) and waited
//     for, and the answer is false (with a value: none); what the operation ended with,
//     its cancellation as a value or an exception, is dropped;
//   - no stop (a null signal): it runs to its end, as if nothing could stop it.
// Nothing waits beside an operation while no stop is requested: these run around every
// request of an idle worker, several times a second. A cancellation of the awaiting
// coroutine reaches the operation, whose outcome then stands.
//
// StopSignal::wait resumes once the stop is requested; time_left tells what is left of
// the bound, for a limit handed to code that takes one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/timeout.h"

namespace base {

// The instants of a stop that work is cut off at.
enum class StopAt {
  Request,  // the request itself
  Grace,    // the grace after the request: a step in flight may still finish
  Bound,    // the bound after the request: the end of the whole stop
};

// When a stop was asked for, told to every wait at once.
// Thread safety: all members may be called from any thread at once. An operation under
// until_stop runs on an executor that one thread at a time runs (the worker's run
// time): what a stop arms there cuts it off without a lock.
class StopSignal {
 public:
  // `grace` is the instant StopAt::Grace, `bound` StopAt::Bound, both after the request.
  StopSignal(Clock& clock, Clock::Duration bound, Clock::Duration grace = {});
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // The first call records the instant (on the clock) and wakes every waiter.
  void request();
  bool requested() const;
  // Resumes once a stop was requested. Cancellation through the awaiting coroutine's
  // cancellation slot ends it with boost::system::system_error(operation_aborted).
  boost::asio::awaitable<void> wait();

  // When the first request came, on the clock; none before it.
  std::optional<Clock::SteadyTime> requested_at() const;
  // What is left of the bound: all of it before a request, zero once it has run out.
  Clock::Duration time_left() const;

  // A piece of work under way (a result on its way to the server): while one is held,
  // the end of the worker waits (within the bound) instead of dropping it.
  class Delivery {
   public:
    Delivery(Delivery&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)) {}
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery();

   private:
    friend class StopSignal;
    explicit Delivery(StopSignal* signal) : signal_(signal) {}
    StopSignal* signal_;
  };
  // The signal must outlive the delivery.
  Delivery begin_delivery();
  // Resumes once no delivery is held (at once when none is).
  boost::asio::awaitable<void> deliveries_done();

  // Resumes once the signal's clock reaches `deadline`, or as soon as a stop is requested
  // (at once when one was): until_stop(StopAt::Request) over a quiet sleep, at a fraction
  // of its cost, for the waits between an idle worker's steps. A cancellation of the
  // awaiting coroutine ends it as well.
  boost::asio::awaitable<void> sleep_until(Clock::SteadyTime deadline);

 private:
  friend boost::asio::awaitable<bool> until_stop(StopSignal* stop, StopAt at,
                                                 boost::asio::awaitable<void> op);
  struct Impl;
  struct Cut;
  struct Watch;
  // One operation among those a stop cuts off, for as long as it runs.
  class Watching;
  void arm(Watch& watch);
  // Puts an operation's watch among those a stop arms (at once when it was requested),
  // and takes it out again.
  void link(Watch& watch);
  void unlink(Watch& watch);
  std::unique_ptr<Impl> impl_;
};

// Runs `op` until it ends (true) or `stop` reaches `at` (false), as told above.
boost::asio::awaitable<bool> until_stop(StopSignal* stop, StopAt at,
                                        boost::asio::awaitable<void> op);

// The same for an operation with a value: none when it was cut off.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> until_stop(StopSignal* stop, StopAt at,
                                                    boost::asio::awaitable<T> op) {
  std::optional<T> out;
  // An operation cut off may still hand back a value (its "cancelled" error): that is no
  // answer.
  if (!co_await until_stop(stop, at, detail::store_into(std::move(op), out))) out.reset();
  co_return out;
}

}  // namespace base
