// The run time: which threads are run-time threads, the owner of the process's
// multi-threaded io_context, and a stop event that tasks wait on and any thread sets.
//
//   base::RunTime run_time;                       // one thread per logical processor
//   int answer = run_time.block_on(main_task());  // main_task runs on this thread
//   run_time.shutdown();                          // or let the destructor do it
//
//   auto lone = base::RunTime::on_calling_thread();  // no threads of its own: the
//   lone->block_on(main_task());                     // caller runs all of it
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/race.h"
#include "base/timeout.h"

namespace base {

// True when only one thread at a time runs the context of `executor` (that of a RunTime
// without threads of its own): handlers posted to it never run side by side, so work on
// it needs no strand to stay in order.
bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

// True while the calling thread is inside `run`, `run_one`, `poll` or `poll_one` of any
// io_context: a run-time thread, which must never block on a lock or a join, as the
// holder may need this very thread to make progress.
bool on_run_time_thread();

// Owns one multi-threaded io_context and the threads that run it.
//
// Shut-down order: the context is stopped, its threads are joined, then block_on's
// context and the multi-threaded context are destroyed, in that order, which destroys
// every unfinished coroutine frame without resuming it (a spawned task then reads as
// cancelled through its JoinHandle). Destructors of such frames must not send anything.
//
// Thread safety: `executor` may be called from any thread; `block_on` from one thread
// at a time that is not a run-time thread; `shutdown` from a thread that is neither a
// thread of this run time nor inside `block_on`.
class RunTime {
 public:
  // Starts `threads` threads (0: one per logical processor, at least one).
  explicit RunTime(std::size_t threads = 0);
  // A run time with no threads of its own: the thread inside `block_on` runs its
  // context, so the task and everything spawned on `executor()` share that one thread
  // and nothing is handed from thread to thread. What is posted while no thread is
  // inside `block_on` waits for the next one; `join_blocking` on its tasks from another
  // thread therefore waits for such a caller too.
  static std::unique_ptr<RunTime> on_calling_thread();
  ~RunTime();
  RunTime(const RunTime&) = delete;
  RunTime& operator=(const RunTime&) = delete;

  // The executor of the multi-threaded context; valid until shutdown.
  boost::asio::any_io_executor executor() const;
  std::size_t thread_count() const;

  // Runs `task` to its end on the calling thread and returns its value (an exception of
  // the task is rethrown here). With threads of its own, the task gets an io_context of
  // its own that only this thread runs, so `this_coro::executor` inside it is not the
  // multi-threaded one: what it spawns for the run time's threads it spawns on
  // `executor()`. Handlers of that context still pending when the task ends are
  // destroyed at shutdown, before the multi-threaded context. Without threads of its
  // own, the task runs on `executor()` itself, and this thread runs that context until
  // the task has ended.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::optional<T> value;
    run_on_this_thread(detail::store_into(std::move(task), value));
    return std::move(*value);
  }
  void block_on(boost::asio::awaitable<void> task) { run_on_this_thread(std::move(task)); }

  // Stops the context, joins the threads and destroys the context with every task still
  // on it. Idempotent.
  void shutdown();

 private:
  struct NoThreads {};
  explicit RunTime(NoThreads);
  void run_on_this_thread(boost::asio::awaitable<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-shot event: coroutines wait for it, any thread sets it; it stays set.
//
// Thread safety: all members may be called from any thread at once. The event must
// outlive its waiters.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter (never inline). Later calls do nothing.
  void set();
  bool is_set() const;
  // Resumes once the event is set (after one trip through the executor when it already
  // is). Cancellation through the awaiting coroutine's cancellation slot ends the wait
  // with boost::system::system_error(operation_aborted).
  boost::asio::awaitable<void> wait();
  // The same as a quiet wait: Cancelled, without throwing, when cancelled.
  boost::asio::awaitable<WaitEnd> wait_quietly();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
