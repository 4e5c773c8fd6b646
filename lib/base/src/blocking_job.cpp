#include "base/blocking_job.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "wakeup.h"

namespace base {

namespace asio = boost::asio;

namespace {

// The jobs handed to a pool and not yet done with, across all pools.
struct JobsInFlight {
  std::mutex mutex;
  std::condition_variable none_left;
  std::size_t count = 0;
};

// Never destroyed: a pool's threads may end their last job while the process's static
// objects are being destroyed.
JobsInFlight& jobs_in_flight() {
  static auto* jobs = new JobsInFlight;
  return *jobs;
}

// Counts one job from its hand-over until the pool is done with it: after the wake-up,
// or when the pool destroys the job unrun.
class Counted {
 public:
  Counted() {
    auto& jobs = jobs_in_flight();
    std::lock_guard lock(jobs.mutex);
    ++jobs.count;
  }
  Counted(Counted&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (!live_) return;
    auto& jobs = jobs_in_flight();
    bool last = false;
    {
      std::lock_guard lock(jobs.mutex);
      last = --jobs.count == 0;
    }
    if (last) jobs.none_left.notify_all();
  }

 private:
  bool live_ = true;
};

}  // namespace

asio::awaitable<void> detail::run_pool_job(asio::thread_pool& pool, std::shared_ptr<PoolJob> job) {
  // A waiter cancelled before the hand-over would only leave its job to run for nobody.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // The wake-up is registered with the waiter's context, so the context's shut-down
  // destroys the waiting frame as it destroys the handlers of its own operations, and a
  // wake-up after that posts nothing.
  auto done = std::make_shared<Wakeup>();
  asio::post(pool, [job, done, counted = Counted()]() mutable {
    job->run(!done->given_up());
    job.reset();
    done->fire();
  });
  auto waiting = done->wait();
  co_await std::move(waiting);
}

void post_blocking_job(asio::thread_pool& pool, std::function<void()> job) {
  asio::post(pool, [job = std::move(job), counted = Counted()]() mutable {
    job();
    job = nullptr;
  });
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

bool wait_for_blocking_jobs(std::chrono::steady_clock::time_point deadline) {
  auto& jobs = jobs_in_flight();
  std::unique_lock lock(jobs.mutex);
  return jobs.none_left.wait_until(lock, deadline, [&] { return jobs.count == 0; });
}

}  // namespace base
