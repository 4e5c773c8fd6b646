// Helpers shared by the asynchronous tests: run time threads and waiting without sleeps.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace base::testing {

// An io_context run by `threads` background threads until `stop()` or destruction;
// destroying it destroys the frames still pending, as the product's shut-down does.
class RunTimeThreads {
 public:
  explicit RunTimeThreads(int threads = 1) : work_(boost::asio::make_work_guard(context)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context.run(); });
  }
  ~RunTimeThreads() { stop(); }
  // Lets the threads finish the work at hand and joins them.
  void finish() {
    work_.reset();
    join();
  }
  void stop() {
    work_.reset();
    context.stop();
    join();
  }
  boost::asio::any_io_executor executor() { return context.get_executor(); }

  boost::asio::io_context context;

 private:
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Spins (yielding, never sleeping) until `done` holds; false when it did not within a
// generous real-time bound, so a broken test fails instead of hanging.
inline bool eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs a capturing lambda coroutine with its closure kept alive in this frame: a lambda
// invoked in place dies at the end of the expression, before the lazy coroutine runs.
template <class F>
auto co_lambda(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

}  // namespace base::testing
