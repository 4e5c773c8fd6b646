// Blocking work (files, archives, folder removal) run on a thread pool and awaited by a
// coroutine of the run time, whose thread never blocks on it.
//
//   auto removed = co_await base::run_on_pool(pool, [dir] { return fs::remove_all(dir); });
//
// The waiter's run time may be shut down while its job still runs (a stop in the middle
// of a copy). The waiting frame is then destroyed with the run time, as every unfinished
// frame is, and the job's end touches neither: it finds nobody waiting and drops what it
// made. A job therefore owns everything it touches (captured by value or by shared
// ownership), never a reference into the waiting frame; a job not yet begun when its
// waiter is gone is not run at all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace base {

namespace detail {

// One job handed to a pool, shared by the pool's thread and the waiting frame.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // On the pool's thread: runs the job when `wanted`, keeping its value or exception, and
  // destroys it either way, so that what it held goes before the waiter resumes.
  virtual void run(bool wanted) noexcept = 0;
};

// Hands `job` to `pool` and resumes once it has run. Cancellation through the awaiting
// coroutine's slot ends the wait at once with system_error(operation_aborted); the job
// goes on by itself.
boost::asio::awaitable<void> run_pool_job(boost::asio::thread_pool& pool,
                                          std::shared_ptr<PoolJob> job);

}  // namespace detail

// The process's pool for blocking work (files, archives, the secret store's helper),
// made on first use and never destroyed, so that a job left running at the end of the
// process holds nothing up.
boost::asio::thread_pool& blocking_pool();

// Runs `job()` on `pool` and resumes the caller on its own executor with the job's value;
// an exception of the job is rethrown here.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_on_pool(boost::asio::thread_pool& pool,
                                                               Job job) {
  using T = std::invoke_result_t<Job&>;
  struct Run final : detail::PoolJob {
    explicit Run(Job j) : job(std::move(j)) {}
    void run(bool wanted) noexcept override {
      if (wanted) {
        try {
          if constexpr (std::is_void_v<T>) {
            (*job)();
          } else {
            value.emplace((*job)());
          }
        } catch (...) {
          failure = std::current_exception();
        }
      }
      job.reset();
    }
    std::optional<Job> job;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr failure;
  };
  auto run = std::make_shared<Run>(std::move(job));
  auto waiting = detail::run_pool_job(pool, run);
  co_await std::move(waiting);
  if (run->failure) std::rethrow_exception(run->failure);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*run->value);
  }
}

// Hands `job` to `pool` and does not wait for it: what it makes it hands on itself, to
// state it shares with whoever looks for it later. It counts for wait_for_blocking_jobs
// as a job of run_on_pool does.
void post_blocking_job(boost::asio::thread_pool& pool, std::function<void()> job);

// Waits until no job of run_on_pool is running or waiting for its pool's thread, at most
// until `deadline`. True when none is: the end of the process then waits for nothing.
bool wait_for_blocking_jobs(std::chrono::steady_clock::time_point deadline);

}  // namespace base
