#include "base/async_mutex.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/run_time.h"
#include "base/task.h"
#include "run_time_support.h"

namespace {

namespace asio = boost::asio;
using base::AsyncMutex;
using namespace std::chrono_literals;
using base::testing::RunTimeThreads;

// The order in which waiters got the lock.
class Turns {
 public:
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

asio::awaitable<void> take_turn(AsyncMutex& mutex, Turns& turns, std::string name) {
  auto guard = co_await mutex.lock();
  turns.add(std::move(name));
}

TEST(AsyncMutex, ServesAwaitingAndBlockingWaitersInArrivalOrder) {
  RunTimeThreads run_time(2);
  AsyncMutex mutex;
  Turns turns;
  std::vector<base::JoinHandle<void>> tasks;
  std::vector<std::thread> threads;

  auto held = mutex.lock_blocking();
  // Each waiter joins the line only after the previous one is in it.
  for (std::string name : {"a1", "b1", "a2", "a3", "b2", "a4", "b3"}) {
    auto before = mutex.waiting();
    if (name[0] == 'a') {
      tasks.push_back(base::spawn(run_time.executor(), take_turn(mutex, turns, name)));
    } else {
      threads.emplace_back([&mutex, &turns, name] {
        auto guard = mutex.lock_blocking();
        turns.add(name);
      });
    }
    ASSERT_TRUE(mutex.wait_for_waiting(before + 1, 20s)) << name;
    ASSERT_EQ(mutex.waiting(), before + 1) << name;
  }
  EXPECT_TRUE(turns.names().empty());
  held.unlock();

  for (auto& t : threads) t.join();
  for (auto& task : tasks) EXPECT_TRUE(task.join_blocking().has_value());
  EXPECT_EQ(turns.names(), (std::vector<std::string>{"a1", "b1", "a2", "a3", "b2", "a4", "b3"}));
  EXPECT_EQ(mutex.waiting(), 0u);
  // Nothing kept the lock.
  EXPECT_TRUE(mutex.lock_blocking().owns_lock());
}

// The lock without waiting only when nobody holds it; one handed to a waiter in line is
// not free, however soon the waiter comes to take it. This thread alone runs the waiter,
// and only when it polls.
TEST(AsyncMutex, TryLockTakesOnlyAFreeLock) {
  asio::io_context io;
  AsyncMutex mutex;
  Turns turns;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  auto waiting = base::spawn(io.get_executor(), take_turn(mutex, turns, "waiter"));
  io.poll();
  ASSERT_EQ(mutex.waiting(), 1u);
  first.unlock();
  EXPECT_FALSE(mutex.try_lock().owns_lock()) << "taken from the waiter it was handed to";
  io.restart();
  io.poll();
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_EQ(turns.names(), std::vector<std::string>{"waiter"});
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, GuardMovesAndReleases) {
  asio::io_context context;
  AsyncMutex mutex;
  AsyncMutex::Guard outer;
  EXPECT_FALSE(outer.owns_lock());
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto first = co_await mutex.lock();  // uncontended: no suspension needed
        EXPECT_TRUE(first.owns_lock());
        AsyncMutex::Guard second = std::move(first);
        EXPECT_FALSE(first.owns_lock());
        EXPECT_TRUE(second.owns_lock());
        outer = std::move(second);
      },
      asio::detached);
  context.run();
  ASSERT_TRUE(outer.owns_lock());

  // Still held by `outer`: a waiter queues until the guard lets go.
  Turns turns;
  auto task = base::spawn(context.get_executor(), take_turn(mutex, turns, "next"));
  context.restart();
  context.poll();
  EXPECT_EQ(mutex.waiting(), 1u);
  outer = AsyncMutex::Guard();  // assigning over a guard releases what it held
  context.run();
  EXPECT_EQ(turns.names(), std::vector<std::string>{"next"});
  EXPECT_TRUE(task.is_finished());

  auto again = mutex.lock_blocking();
  again.unlock();
  again.unlock();  // a second unlock does nothing
  EXPECT_FALSE(again.owns_lock());
  EXPECT_TRUE(mutex.lock_blocking().owns_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheLine) {
  RunTimeThreads run_time(2);
  AsyncMutex mutex;
  Turns turns;
  auto held = mutex.lock_blocking();
  auto first = base::spawn(run_time.executor(), take_turn(mutex, turns, "first"));
  ASSERT_TRUE(mutex.wait_for_waiting(1, 20s));
  auto cancelled = base::spawn(run_time.executor(), take_turn(mutex, turns, "cancelled"));
  ASSERT_TRUE(mutex.wait_for_waiting(2, 20s));
  auto last = base::spawn(run_time.executor(), take_turn(mutex, turns, "last"));
  ASSERT_TRUE(mutex.wait_for_waiting(3, 20s));
  ASSERT_EQ(mutex.waiting(), 3u);
  // Nobody else asks: a wait for a fourth runs out.
  EXPECT_FALSE(mutex.wait_for_waiting(4, 10ms));

  cancelled.abort();
  auto outcome = cancelled.join_blocking();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(mutex.waiting(), 2u);

  held.unlock();
  EXPECT_TRUE(first.join_blocking().has_value());
  EXPECT_TRUE(last.join_blocking().has_value());
  EXPECT_EQ(turns.names(), (std::vector<std::string>{"first", "last"}));
}

// Cancellation racing with the hand-over: whichever wins, the lock is never lost and
// never held twice.
TEST(AsyncMutex, CancellationRacingTheHandOverNeverLosesTheLock) {
  RunTimeThreads run_time(4);
  AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    max_inside = std::max(max_inside, ++inside);
    --inside;
  };
  for (int round = 0; round < 200; ++round) {
    auto held = mutex.lock_blocking();
    std::vector<base::JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(base::spawn(run_time.executor(), body()));
    ASSERT_TRUE(mutex.wait_for_waiting(4, 20s));
    ASSERT_EQ(mutex.waiting(), 4u);
    held.unlock();
    tasks[round % 4].abort();
    tasks[(round + 1) % 4].abort();
    for (auto& task : tasks) {
      auto outcome = task.join_blocking();
      EXPECT_TRUE(outcome.has_value() || outcome.error().is_cancelled());
    }
    ASSERT_EQ(mutex.waiting(), 0u);
    ASSERT_TRUE(mutex.lock_blocking().owns_lock()) << round;
  }
  EXPECT_EQ(max_inside, 1);
}

// A waiter whose frame the run time's shut-down destroys leaves the line; if the lock
// had been handed to it but it had not resumed yet, it hands the lock on.
TEST(AsyncMutex, WaiterDestroyedAtShutdownLeavesTheLine) {
  for (bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "still in line");
    AsyncMutex mutex;
    Turns turns;
    auto held = mutex.lock_blocking();
    auto context = std::make_unique<asio::io_context>();
    auto task = base::spawn(context->get_executor(), take_turn(mutex, turns, "never"));
    context->poll();
    ASSERT_EQ(mutex.waiting(), 1u);
    if (handed_over) held.unlock();  // the waiter would resume at the next poll

    context.reset();
    EXPECT_EQ(mutex.waiting(), 0u);
    ASSERT_TRUE(task.is_finished());
    EXPECT_TRUE(task.join_blocking().error().is_cancelled());
    EXPECT_TRUE(turns.names().empty());
    held.unlock();
    EXPECT_TRUE(mutex.lock_blocking().owns_lock());
  }
}

TEST(AsyncMutex, GuardInAFrameDestroyedAtShutdownReleases) {
  AsyncMutex mutex;
  base::VirtualClock clock;
  auto context = std::make_unique<asio::io_context>();
  auto task =
      base::spawn(context->get_executor(), base::testing::co_lambda([&]() -> asio::awaitable<void> {
                    auto guard = co_await mutex.lock();
                    co_await clock.sleep_for(std::chrono::hours(1));
                  }));
  context->poll();
  ASSERT_EQ(clock.sleepers(), 1u);
  context.reset();
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(mutex.lock_blocking().owns_lock());
}

TEST(RunTime, KnowsItsThreads) {
  EXPECT_FALSE(base::on_run_time_thread());
  asio::io_context context;
  bool inside = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        inside = base::on_run_time_thread();
        co_return;
      },
      asio::detached);
  context.run();
  EXPECT_TRUE(inside);
  EXPECT_FALSE(base::on_run_time_thread());
}

TEST(AsyncMutexDeathTest, BlockingLockOnARunTimeThreadIsAsserted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AsyncMutex mutex;
  EXPECT_DEBUG_DEATH(
      {
        asio::io_context context;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
              auto guard = mutex.lock_blocking();
              co_return;
            },
            asio::detached);
        context.run();
      },
      "lock_blocking called on a run-time thread");
}

}  // namespace
