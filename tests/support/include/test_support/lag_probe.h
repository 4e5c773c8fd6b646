// How late the run time's thread gets to its work: a short periodic timer on the run
// time's executor, each firing measured against the instant it was due. Whatever holds
// the thread (a blocking call, a long computation) shows as the lateness of the timer
// that came due meanwhile. The time the thread waited for a processor while it could
// run (the kernel's run-queue wait, where it tells it) is taken off: a loaded machine
// delays the thread without anything holding it.
//
//   test_support::LagProbe probe(worker.executor());
//   test_support::ControlLagProbe control;   // the same on an idle thread
//   ... the work under test ...
//   probe.stop();
//   control.stop();
//   EXPECT_LT(test_support::lag_beyond(probe.samples(), control.samples()),
//             test_support::lag_bound());
//
// Thread-safety: made and stopped from any thread; the timer runs on the executor, and
// the probe may outlive it.
#pragma once

#include <unistd.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The bound a test allows the lag: VORN_TEST_LAG_BOUND_MS, in milliseconds; 100 ms
// unset or unreadable.
inline std::chrono::milliseconds lag_bound() {
  const char* value = std::getenv("VORN_TEST_LAG_BOUND_MS");
  if (value == nullptr) return std::chrono::milliseconds(100);
  char* end = nullptr;
  const long ms = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || ms <= 0) return std::chrono::milliseconds(100);
  return std::chrono::milliseconds(ms);
}

// One firing of a probe: when it was due, when it came, and how late that was once the
// thread's wait for a processor is taken off.
struct LagSample {
  std::chrono::steady_clock::time_point due;
  std::chrono::steady_clock::time_point fired;
  std::chrono::steady_clock::duration late;
};

// How much later the probe's firings came than the control's at the same moments: for
// each firing of the probe, its lateness less the worst lateness of the control's firings
// that were waiting at some moment while it was (their spans from due to fired overlap);
// the largest such difference. A machine that holds both threads at once shows in both
// and cancels out; a stall of the probe's thread alone does not, whatever the control saw
// at other moments.
inline std::chrono::milliseconds lag_beyond(const std::vector<LagSample>& probe,
                                            const std::vector<LagSample>& control) {
  std::chrono::steady_clock::duration beyond{};
  for (const LagSample& firing : probe) {
    std::chrono::steady_clock::duration machine{};
    for (const LagSample& other : control) {
      if (other.due <= firing.fired && other.fired >= firing.due) {
        machine = std::max(machine, other.late);
      }
    }
    beyond = std::max(beyond, firing.late - machine);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(beyond);
}

class LagProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LagProbe(boost::asio::any_io_executor executor,
                    std::chrono::milliseconds period = std::chrono::milliseconds(10))
      : state_(std::make_shared<State>(period)) {
    boost::asio::co_spawn(executor, run(state_), boost::asio::detached);
  }
  ~LagProbe() { stop(); }
  LagProbe(const LagProbe&) = delete;
  LagProbe& operator=(const LagProbe&) = delete;

  // Ends the probe: once it returns, no firing counts any more. The timer lives in a
  // coroutine on the executor, not here, so that the probe may outlive the run time (a
  // test that measures a stop stops the probe after the worker's run time is gone): the
  // coroutine ends at its next firing, or with the run time's shut-down.
  void stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }

  // The latest a firing has come after its due instant, so far.
  std::chrono::milliseconds worst() const {
    std::lock_guard lock(state_->mutex);
    Clock::duration worst{};
    for (const LagSample& firing : state_->samples) worst = std::max(worst, firing.late);
    return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
  }
  // Firings so far: a probe that never fired measured nothing.
  long firings() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<long>(state_->samples.size());
  }
  // Every firing so far, in order.
  std::vector<LagSample> samples() const {
    std::lock_guard lock(state_->mutex);
    return state_->samples;
  }

 private:
  struct State {
    explicit State(std::chrono::milliseconds p) : period(p) {}
    const std::chrono::milliseconds period;
    mutable std::mutex mutex;
    bool stopped = false;
    std::vector<LagSample> samples;
  };

  // The calling thread's run-queue wait so far; zero where the kernel does not say.
  static std::chrono::nanoseconds queue_wait() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long on_cpu = 0;
    long long waiting = 0;
    if (!(in >> on_cpu >> waiting)) return {};
    return std::chrono::nanoseconds(waiting);
  }

  static boost::asio::awaitable<void> run(std::shared_ptr<State> state) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopped) co_return;
      }
      const Clock::time_point due = Clock::now() + state->period;
      const auto waited_before = queue_wait();
      timer.expires_at(due);
      boost::system::error_code error;
      auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
      co_await std::move(wait);
      if (error) co_return;
      const Clock::time_point fired = Clock::now();
      const auto late = fired - due - (queue_wait() - waited_before);
      std::lock_guard lock(state->mutex);
      if (state->stopped) co_return;
      state->samples.push_back({due, fired, late});
    }
  }

  std::shared_ptr<State> state_;
};

// The control: the same probe on a thread of the same process that does nothing else, over
// the same time. How late it fires is the machine's doing (a busy processor, a slow
// wake-up, the process's own other threads), not the work's under test: a test takes it
// off what the probe on the worker's thread saw at the same moments (lag_beyond).
class ControlLagProbe {
 public:
  ControlLagProbe()
      : guard_(io_.get_executor()), probe_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ControlLagProbe() { stop(); }
  ControlLagProbe(const ControlLagProbe&) = delete;
  ControlLagProbe& operator=(const ControlLagProbe&) = delete;

  void stop() {
    probe_.stop();
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds worst() const { return probe_.worst(); }
  long firings() const { return probe_.firings(); }
  std::vector<LagSample> samples() const { return probe_.samples(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  LagProbe probe_;
  std::thread thread_;
};

}  // namespace test_support
