// The run time's owner and the stop event.
#include "base/run_time.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/task.h"

namespace {

namespace asio = boost::asio;

// `block_on` runs the coroutine on the calling thread, which counts as a run-time thread only
// while the call lasts.
TEST(RunTimeTest, BlockOnRunsTheTaskOnTheCallingThreadAndReturnsItsValue) {
  base::RunTime run_time(2);
  EXPECT_EQ(run_time.thread_count(), 2u);
  auto caller = std::this_thread::get_id();
  auto task = [](std::thread::id caller) -> asio::awaitable<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(base::on_run_time_thread());
    co_return 42;
  };
  EXPECT_EQ(run_time.block_on(task(caller)), 42);
  EXPECT_FALSE(base::on_run_time_thread());
}

TEST(RunTimeTest, BlockOnRethrowsTheTasksException) {
  base::RunTime run_time(1);
  auto task = []() -> asio::awaitable<void> {
    throw std::runtime_error("bad");
    co_return;
  };
  // The exception thrown inside the coroutine leaves `block_on` unchanged.
  EXPECT_THROW(run_time.block_on(task()), std::runtime_error);
}

TEST(RunTimeTest, TaskMayWaitForWorkOnTheRunTimesThreads) {
  base::RunTime run_time(2);
  auto child = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  auto task = [&]() -> asio::awaitable<std::thread::id> {
    // The child runs on one of the run time's two threads, so its id differs from the caller's;
    // `joined.value()` takes the child's result.
    auto handle = base::spawn(run_time.executor(), child());
    auto joined = co_await handle.join();
    co_return joined.value();
  };
  EXPECT_NE(run_time.block_on(task()), std::this_thread::get_id());
}

// With threads of its own or without (then after a caller has run it once).
TEST(RunTimeTest, ShutdownDropsUnfinishedTasksWithoutResumingThem) {
  // Shutdown destroys frames still waiting, so the handle reads as finished and cancelled and the
  // code after the wait never runs. A second shutdown changes nothing.
  for (bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "with threads" : "without threads");
    base::Event never;
    std::atomic<bool> resumed{false};
    auto task = [](base::Event& e, std::atomic<bool>& r) -> asio::awaitable<int> {
      co_await e.wait();
      r = true;
      co_return 1;
    };
    std::optional<base::JoinHandle<int>> handle;
    {
      auto run_time =
          threads ? std::make_unique<base::RunTime>(2) : base::RunTime::on_calling_thread();
      handle.emplace(base::spawn(run_time->executor(), task(never, resumed)));
      // Without threads the spawned task starts only when some caller runs the run time.
      if (!threads) run_time->block_on([]() -> asio::awaitable<void> { co_return; }());
      run_time->shutdown();
      run_time->shutdown();  // again: nothing
    }
    ASSERT_TRUE(handle->is_finished());
    auto joined = handle->join_blocking();
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is_cancelled());
    EXPECT_FALSE(resumed.load());
  }
}

// With no threads of its own, both the task and the child it spawns run on the thread that calls
// `block_on`.
TEST(RunTimeTest, WithoutThreadsTheCallerRunsTheTaskAndAllItSpawns) {
  auto run_time = base::RunTime::on_calling_thread();
  EXPECT_EQ(run_time->thread_count(), 0u);
  auto child = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  auto task = [&]() -> asio::awaitable<std::thread::id> {
    auto handle = base::spawn(run_time->executor(), child());
    auto joined = co_await handle.join();
    co_return joined.value();
  };
  std::thread::id ran_on;
  std::thread caller([&] { ran_on = run_time->block_on(task()); });
  auto caller_id = caller.get_id();
  caller.join();
  EXPECT_EQ(ran_on, caller_id);
}

// Only a run time without threads counts as running on one thread; a pool of one thread and a
// plain io_context both report false.
TEST(RunTimeTest, OnlyARunTimeWithoutThreadsRunsOnOneThread) {
  auto lone = base::RunTime::on_calling_thread();
  base::RunTime pooled(1);
  asio::io_context plain;
  EXPECT_TRUE(base::runs_on_one_thread(lone->executor()));
  EXPECT_FALSE(base::runs_on_one_thread(pooled.executor()));
  EXPECT_FALSE(base::runs_on_one_thread(plain.get_executor()));
}

TEST(RunTimeTest, WithoutThreadsWorkLeftByOneCallerGoesOnWithTheNext) {
  auto run_time = base::RunTime::on_calling_thread();
  base::Event go;
  std::atomic<int> steps{0};
  auto waiter = [](base::Event& e, std::atomic<int>& n) -> asio::awaitable<int> {
    ++n;
    co_await e.wait();
    ++n;
    co_return 7;
  };
  auto first = [&]() -> asio::awaitable<base::JoinHandle<int>> {
    auto handle = base::spawn(run_time->executor(), waiter(go, steps));
    // One turn for the waiter to start; it then waits past this task's end.
    co_await asio::post(run_time->executor(), asio::use_awaitable);
    co_return handle;
  };
  auto handle = run_time->block_on(first());
  EXPECT_EQ(steps.load(), 1);
  EXPECT_FALSE(handle.is_finished());
  go.set();
  auto second = [&]() -> asio::awaitable<int> {
    auto joined = co_await handle.join();
    co_return joined.value();
  };
  // A different thread's `block_on` resumes the waiter left by the first call, and the waiter
  // brings `steps` to 2.
  std::thread other([&] { EXPECT_EQ(run_time->block_on(second()), 7); });
  other.join();
  EXPECT_EQ(steps.load(), 2);
}

TEST(EventTest, WaitersWakeWhenSetAndLaterWaitsEndAtOnce) {
  base::RunTime run_time(2);
  base::Event event;
  std::atomic<int> woken{0};
  auto waiter = [](base::Event& e, std::atomic<int>& n) -> asio::awaitable<void> {
    co_await e.wait();
    ++n;
  };
  auto a = base::spawn(run_time.executor(), waiter(event, woken));
  auto b = base::spawn(run_time.executor(), waiter(event, woken));
  EXPECT_FALSE(event.is_set());
  // Setting the event twice is harmless; both waiters wake, and a wait begun after the set ends at
  // once.
  event.set();
  event.set();
  EXPECT_TRUE(a.join_blocking());
  EXPECT_TRUE(b.join_blocking());
  EXPECT_EQ(woken.load(), 2);
  auto c = base::spawn(run_time.executor(), waiter(event, woken));
  EXPECT_TRUE(c.join_blocking());
  EXPECT_EQ(woken.load(), 3);
}

TEST(EventTest, CancelledWaitLeavesTheEvent) {
  base::RunTime run_time(1);
  base::Event event;
  auto waiter = [](base::Event& e) -> asio::awaitable<void> { co_await e.wait(); };
  auto handle = base::spawn(run_time.executor(), waiter(event));
  // The abort ends the wait as cancelled, so the later `set` finds no waiter.
  handle.abort();
  auto joined = handle.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  event.set();  // nobody left to wake
}

}  // namespace
