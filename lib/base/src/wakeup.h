// A one-shot wake-up: one coroutine waits for it, any thread fires it.
//
// The asynchronous mutex, the join handles and the virtual clock park their waiting
// coroutines on one of these. Asio's own operations leave the handler of a pending wait
// with the io_context, which destroys it (and with it the coroutine frames) when the
// context shuts down; a handler parked in a queue of our own would escape that, and a
// later wake-up would post into a context that no longer exists. So a pending wait is
// registered with a service of its coroutine's execution context, whose shut-down
// destroys the handler exactly as Asio destroys its own.
//
// Thread safety: every member may be called from any thread. A Wakeup is fired at most
// once by its owner and waited on at most once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <memory>
#include <mutex>

#include "base/race.h"

namespace base::detail {

class WakeupService;

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Suspends the calling coroutine until `fire`, or resumes at once when already fired.
  // Cancellation through the coroutine's cancellation slot ends the wait with
  // boost::system::system_error(operation_aborted). While waiting the coroutine counts
  // as outstanding work of its io_context, so `run()` does not return under it.
  boost::asio::awaitable<void> wait();
  // The same, except that a cancelled wait returns WaitEnd::Cancelled instead of throwing.
  boost::asio::awaitable<WaitEnd> wait_quietly();
  // The same, cancelled through `slot` instead of the coroutine's own. The slot is
  // emitted on only from the waiter's own context.
  boost::asio::awaitable<WaitEnd> wait_quietly(boost::asio::cancellation_slot slot);

  // Wakes the waiter (now, or when it comes to wait). False when the wait was cancelled
  // or abandoned at its context's shut-down: then nobody will act on this wake-up.
  // Never resumes the waiter inline; the caller may hold no lock the waiter's frame
  // destructors take (a shut-down context may destroy the frame inside this call).
  bool fire();

  // True once the wait was cancelled or abandoned at its context's shut-down: a wake-up
  // would reach nobody, so work done only for it need not be done.
  bool given_up();

  // The rest serves wakeup.cpp only.
  class Pending;  // the type-erased handler of the suspended coroutine
  void start(std::unique_ptr<Pending> pending);
  void cancel();
  std::unique_ptr<Pending> abandon();

 private:
  enum class State { Idle, Waiting, Fired, Cancelled };

  std::mutex mutex_;
  State state_ = State::Idle;
  std::unique_ptr<Pending> pending_;
  WakeupService* service_ = nullptr;
};

}  // namespace base::detail
