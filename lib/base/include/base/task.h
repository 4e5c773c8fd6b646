// Tasks with join handles.
//
//   base::JoinHandle<Result<void, ProviderError>> handle =
//       base::spawn(executor, run_command_task(...));
//   if (handle.is_finished()) {
//     Result<Result<void, ProviderError>, base::JoinError> outcome = co_await handle.join();
//   }
//
// A spawned task runs on its own strand of the given executor, so it never runs on two
// threads at once and can be cancelled safely from any thread. Dropping the handle
// detaches the task: it runs on. A task still unfinished when its io_context shuts down
// has its frame destroyed without being resumed: its destructors run, code after its
// pending `co_await` does not, and its handle reports it cancelled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/join_error.h"
#include "base/race.h"
#include "base/result.h"

namespace base {

namespace detail {

// The part of a task's shared state that does not depend on the value type.
// Thread safety: all members may be called from any thread at once.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore();
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  bool is_finished() const noexcept;
  void abort();
  // Resumes when the task has finished; at once when it already has.
  boost::asio::awaitable<void> wait_finished();
  // The same as a quiet wait (base/race.h).
  boost::asio::awaitable<WaitEnd> wait_finished_quietly();
  void wait_finished_blocking();
  // The join error of a task that ended without a value (none when it has one). Once
  // per task, after it has finished.
  std::optional<JoinError> take_error();

  // For the task runner: records the outcome and wakes the joiners; later calls do
  // nothing.
  void finish(std::optional<JoinError> error);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts `body` on a new strand of `executor`, finishing `core` when it ends.
void launch(const boost::asio::any_io_executor& executor, std::shared_ptr<TaskCore> core,
            boost::asio::awaitable<void> body);

template <class T>
struct TaskState : TaskCore {
  std::optional<T> value;  // written by the task before it finishes
};
template <>
struct TaskState<void> : TaskCore {};

template <class T>
boost::asio::awaitable<void> store_value(boost::asio::awaitable<T> task,
                                         [[maybe_unused]] TaskState<T>* state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

template <class T>
Result<T, JoinError> take_outcome(TaskState<T>& state) {
  // In place: T may itself be constructible from a JoinError (a Result whose error wraps
  // one), which makes the plain conversion ambiguous.
  if (auto error = state.take_error()) {
    return Result<T, JoinError>(boost::system::in_place_error, std::move(*error));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*state.value);
  }
}

template <class T>
boost::asio::awaitable<Result<T, JoinError>> join(std::shared_ptr<TaskState<T>> state) {
  co_await state->wait_finished();
  co_return take_outcome(*state);
}

}  // namespace detail

// The owner's handle of a spawned task. Movable, not copyable. The handle may outlive
// the task's io_context: a task destroyed with it reads as cancelled.
template <class T>
class JoinHandle {
 public:
  // Whether the task has ended (with a value, by throwing, or cancelled). Never waits.
  bool is_finished() const { return state_->is_finished(); }

  // Waits for the task's end and yields its value, or the JoinError when it threw or was
  // cancelled. A task's own error (T a Result) comes through inside the value. Join
  // each task once. Cancelling the joining coroutine throws
  // boost::system::system_error(operation_aborted) and leaves the task alone.
  boost::asio::awaitable<Result<T, JoinError>> join() { return detail::join<T>(state_); }

  // Resumes once the task has ended and leaves its outcome for `join`: a quiet wait
  // (base/race.h), for a race that watches the task. The handle must outlive the wait.
  boost::asio::awaitable<WaitEnd> finished() { return state_->wait_finished_quietly(); }

  // The same, blocking the calling thread; forbidden on a run-time thread (see
  // base/run_time.h; asserted in debug builds).
  Result<T, JoinError> join_blocking() {
    state_->wait_finished_blocking();
    return detail::take_outcome(*state_);
  }

  // Asks the task to stop: its pending operation is cancelled (terminal cancellation
  // through its cancellation slot). A task that ends by throwing after this is joined
  // as cancelled; one that finishes anyway keeps its value. Nothing once finished.
  void abort() { state_->abort(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<U>);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor` (on a strand of its own) and returns its handle.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  auto* raw = state.get();
  detail::launch(executor, state, detail::store_value<T>(std::move(task), raw));
  return JoinHandle<T>(std::move(state));
}

}  // namespace base
