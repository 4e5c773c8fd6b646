// Tasks that one owner starts side by side and joins together, each named for what it does,
// so that whatever ends one of them badly comes back under that name.
//
//   base::TaskGroup<Error, Named> group;    // Named turns (name, failure) into an Error
//   group.spawn(executor, "Output", forward_output(...), base::OnFailure::AbortRest);
//   group.spawn(executor, "Input", forward_input(...));
//   auto joined = co_await group.join();   // every task has ended; the first failure, named
//
// A task fails with an error of its own (its Result's), by throwing, or by being cancelled
// (a JoinError); each failure is handed to `Named` with the task's name, in the order the
// tasks were started, and the first is the group's. Releasing a group that was not joined
// aborts the tasks still running, which then end on their own: they must own what they use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/join_error.h"
#include "base/result.h"
#include "base/task.h"

namespace base {

// What a task's failure does to the group's other tasks.
enum class OnFailure {
  Nothing,
  // The tasks started after it are aborted once it is joined; one of them that then ends
  // cancelled has not failed of itself, and only what it ended with otherwise counts.
  AbortRest,
};

template <class E, class Named>
  requires requires(const Named& named, std::string_view task, const E& error,
                    const JoinError& ended) {
    { named(task, error) } -> std::convertible_to<E>;
    { named(task, ended) } -> std::convertible_to<E>;
  }
class TaskGroup {
 public:
  using Outcome = Result<void, E>;

  TaskGroup() = default;
  explicit TaskGroup(Named named) : named_(std::move(named)) {}
  TaskGroup(TaskGroup&& other) noexcept
      : named_(std::move(other.named_)), tasks_(std::exchange(other.tasks_, {})) {}
  TaskGroup& operator=(TaskGroup&& other) noexcept {
    if (this != &other) {
      abort();
      named_ = std::move(other.named_);
      tasks_ = std::exchange(other.tasks_, {});
    }
    return *this;
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { abort(); }

  // Starts `task` on `executor` (base::spawn) under `name`.
  void spawn(const boost::asio::any_io_executor& executor, std::string name,
             boost::asio::awaitable<Outcome> task, OnFailure on_failure = OnFailure::Nothing) {
    tasks_.push_back(Task{std::move(name), base::spawn(executor, std::move(task)), on_failure});
  }

  bool empty() const { return tasks_.empty(); }

  // Waits for every task, in the order they were started, and gives the first failure in
  // that order; success when none failed (at once for an empty group). The group is empty
  // afterwards. Cancelled from outside, it aborts every task, waits for all of them to end
  // and throws boost::system::system_error(operation_aborted): no task outlives the join.
  boost::asio::awaitable<Outcome> join() {
    std::vector<Task> tasks = std::exchange(tasks_, {});
    std::optional<E> first;
    std::size_t aborted_from = tasks.size();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto finishing = tasks[i].handle.finished();
      WaitEnd end = co_await std::move(finishing);
      if (end == WaitEnd::Cancelled) {
        for (auto& task : tasks) task.handle.abort();
        // The joiner stays cancelled, for whoever catches what the join throws; only its
        // waits for the tasks' ends must not throw at once for it (as every co_await of a
        // cancelled coroutine does).
        const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        for (auto& task : tasks) {
          auto ending = task.handle.finished();
          (void)co_await std::move(ending);
        }
        co_await boost::asio::this_coro::throw_if_cancelled(throwing);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      auto joining = tasks[i].handle.join();  // at once: the task has ended
      auto joined = co_await std::move(joining);
      std::optional<E> failure;
      if (!joined) {
        if (i < aborted_from || !joined.error().is_cancelled()) {
          failure.emplace(named_(tasks[i].name, joined.error()));
        }
      } else if (!*joined) {
        failure.emplace(named_(tasks[i].name, joined->error()));
      }
      if (!failure) continue;
      if (tasks[i].on_failure == OnFailure::AbortRest && aborted_from == tasks.size()) {
        aborted_from = i + 1;
        for (std::size_t j = aborted_from; j < tasks.size(); ++j) tasks[j].handle.abort();
      }
      if (!first) first = std::move(failure);
    }
    if (first) co_return std::move(*first);
    co_return Outcome{};
  }

  // Asks every task still running to stop (JoinHandle::abort); they stay in the group.
  void abort() {
    for (auto& task : tasks_) task.handle.abort();
  }

 private:
  struct Task {
    std::string name;
    JoinHandle<Outcome> handle;
    OnFailure on_failure;
  };

  Named named_;
  std::vector<Task> tasks_;
};

}  // namespace base
