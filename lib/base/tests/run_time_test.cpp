// The run time's owner and the stop event.
#include "base/run_time.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/task.h"

namespace {

namespace asio = boost::asio;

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
  EXPECT_THROW(run_time.block_on(task()), std::runtime_error);
}

TEST(RunTimeTest, TaskMayWaitForWorkOnTheRunTimesThreads) {
  base::RunTime run_time(2);
  auto child = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
  auto task = [&]() -> asio::awaitable<std::thread::id> {
    auto handle = base::spawn(run_time.executor(), child());
    auto joined = co_await handle.join();
    co_return joined.value();
  };
  EXPECT_NE(run_time.block_on(task()), std::this_thread::get_id());
}

TEST(RunTimeTest, ShutdownDropsUnfinishedTasksWithoutResumingThem) {
  base::Event never;
  std::atomic<bool> resumed{false};
  auto task = [](base::Event& e, std::atomic<bool>& r) -> asio::awaitable<int> {
    co_await e.wait();
    r = true;
    co_return 1;
  };
  std::optional<base::JoinHandle<int>> handle;
  {
    base::RunTime run_time(2);
    handle.emplace(base::spawn(run_time.executor(), task(never, resumed)));
    run_time.shutdown();
    run_time.shutdown();  // again: nothing
  }
  ASSERT_TRUE(handle->is_finished());
  auto joined = handle->join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(resumed.load());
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
  handle.abort();
  auto joined = handle.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  event.set();  // nobody left to wake
}

}  // namespace
