/*
 * Tests base::with_timeout, which races an awaitable against a sleep on a virtual clock and yields
 * the awaitable's value in an optional (or a bool for a void awaitable), empty or false when the
 * limit comes first. Each test spawns the wrapped operation on one io_context, polls it, advances
 * the virtual clock and polls again, so every timer and wake-up is stepped by hand with no real
 * waiting. The checks cover a value in time, cancellation at the limit, values made from a
 * cancellation, failures, outside aborts, and that nothing is left sleeping on the clock or
 * waiting on an event or mutex.
 */
#include "base/timeout.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async_mutex.h"
#include "base/run_time.h"
#include "base/task.h"
#include "run_time_support.h"

namespace {

namespace asio = boost::asio;
using base::VirtualClock;
using namespace std::chrono_literals;

class TimeoutTest : public ::testing::Test {
 protected:
  // An io_context stops once it runs out of ready work, so restart comes first; without it, a
  // second poll after a stop would run nothing. poll runs only handlers already ready and never
  // blocks.
  void poll() {
    context_.restart();
    context_.poll();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Records "answered" only when its sleep completes, so an empty events_ shows the operation was
  // cancelled before it finished.
  asio::awaitable<int> answer_after(base::Clock::Duration d) {
    co_await clock_.sleep_for(d);
    events_.push_back("answered");
    co_return 42;
  }

  VirtualClock clock_;
  std::vector<std::string> events_;
  asio::io_context context_;
};

TEST_F(TimeoutTest, AnOperationInTimeGivesItsValueAndStopsTheTimer) {
  auto task = base::spawn(executor(), base::with_timeout(clock_, 2s, answer_after(1s)));
  poll();
  // Two sleepers: with_timeout's 2s timer and answer_after's 1s sleep. Once the operation ends at
  // 1s, the timer must be cancelled too, leaving none.
  EXPECT_EQ(clock_.sleepers(), 2u);
  clock_.advance(1s);
  poll();
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(task.join_blocking().value(), std::optional<int>(42));
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(TimeoutTest, RunningOutOfTimeCancelsTheOperation) {
  // A one-hour operation against a 2s limit: advancing 2s fires the timer, which cancels the sleep
  // before it can record "answered".
  auto task = base::spawn(executor(), base::with_timeout(clock_, 2s, answer_after(1h)));
  poll();
  clock_.advance(2s);
  poll();
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(task.join_blocking().value(), std::nullopt);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// Many operations turn a cancellation into a value (an error result, say): when the time
// ran out first that value must not pass for an answer in time.
TEST_F(TimeoutTest, AValueGivenOnCancellationStillCountsAsOutOfTime) {
  // Turns the cancellation error into -1; the expected nullopt shows the limit firing first still
  // decides the outcome.
  auto cancelled_to_value = [this]() -> asio::awaitable<int> {
    try {
      co_await clock_.sleep_for(1h);
    } catch (const boost::system::system_error&) {
      co_return -1;
    }
    co_return 42;
  };
  auto cancelled_quietly = [this]() -> asio::awaitable<void> {
    try {
      co_await clock_.sleep_for(1h);
    } catch (const boost::system::system_error&) {
    }
  };
  auto task = base::spawn(executor(), base::with_timeout(clock_, 2s, cancelled_to_value()));
  auto unit = base::spawn(executor(), base::with_timeout(clock_, 2s, cancelled_quietly()));
  poll();
  clock_.advance(2s);
  poll();
  ASSERT_TRUE(task.is_finished());
  ASSERT_TRUE(unit.is_finished());
  EXPECT_EQ(task.join_blocking().value(), std::nullopt);
  // The void operation returned normally after swallowing its cancellation, yet the result is
  // false, not true.
  EXPECT_FALSE(unit.join_blocking().value());
}

TEST_F(TimeoutTest, AFailureComesAtOnceNotAtTheTimeLimit) {
  // Throws on its first run, so the task ends on the first poll with a panic carrying the message,
  // and the timer is gone without any clock advance.
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("refused");
    co_return;
  };
  auto task = base::spawn(executor(), base::with_timeout(clock_, 2s, failing()));
  poll();
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(task.join_blocking().error(), base::JoinError::panicked("refused"));
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// Only the join is timed: at 1s the waiter gives up, but the worker keeps sleeping and finishes at
// 1s + 9s = 10s with 42.
TEST_F(TimeoutTest, AJoinWithATimeLimitLeavesTheTaskRunning) {
  auto worker = base::spawn(executor(), answer_after(10s));
  auto waiter = base::spawn(
      executor(), base::testing::co_lambda([&]() -> asio::awaitable<std::string> {
        bool in_time = co_await base::with_timeout(clock_, 1s, [&]() -> asio::awaitable<void> {
          // Only whether the join ends in time matters here.
          (void)co_await worker.join();
        }());
        co_return in_time ? "joined" : "gave up";
      }));
  poll();
  clock_.advance(1s);
  poll();
  EXPECT_EQ(waiter.join_blocking().value(), "gave up");
  EXPECT_FALSE(worker.is_finished());
  clock_.advance(9s);
  poll();
  EXPECT_EQ(worker.join_blocking().value(), 42);
}

// A quiet wait (an event's, a task's end) with a time limit: whether it came in time, and
// a wait given up leaves nothing waiting.
TEST_F(TimeoutTest, AQuietWaitTellsWhetherItCameInTime) {
  base::Event set_in_time;
  base::Event never_set;
  auto in_time =
      base::spawn(executor(), base::with_timeout(clock_, 2s, set_in_time.wait_quietly()));
  auto too_late = base::spawn(executor(), base::with_timeout(clock_, 2s, never_set.wait_quietly()));
  poll();
  set_in_time.set();
  poll();
  ASSERT_TRUE(in_time.is_finished());
  EXPECT_TRUE(in_time.join_blocking().value());
  clock_.advance(2s);
  poll();
  ASSERT_TRUE(too_late.is_finished());
  EXPECT_FALSE(too_late.join_blocking().value());
  EXPECT_EQ(clock_.sleepers(), 0u);

  // Cancelled from outside, it gives no answer at all.
  auto cancelled =
      base::spawn(executor(), base::with_timeout(clock_, 2s, never_set.wait_quietly()));
  poll();
  // An abort from outside cancels the whole task, so the join reports cancelled rather than a
  // false "out of time".
  cancelled.abort();
  poll();
  ASSERT_TRUE(cancelled.is_finished());
  EXPECT_EQ(cancelled.join_blocking().error(), base::JoinError::cancelled());
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// A lock wait with a time limit: the waiter that gives up leaves the line, and one that
// gets the lock in time holds it.
TEST_F(TimeoutTest, ALockWaitThatRunsOutOfTimeLeavesTheLine) {
  base::AsyncMutex mutex;
  // The mutex is held here, so each lock() below has to wait in line; waiting() counts those
  // waiters.
  auto held = mutex.lock_blocking();
  auto try_lock = [&] {
    return base::spawn(executor(), base::with_timeout(clock_, 1s, mutex.lock()));
  };
  auto gave_up = try_lock();
  poll();
  ASSERT_EQ(mutex.waiting(), 1u);
  clock_.advance(1s);
  poll();
  // The result is an optional guard; empty means the limit came before the lock, and the waiter
  // has left the line.
  EXPECT_FALSE(gave_up.join_blocking().value().has_value());
  EXPECT_EQ(mutex.waiting(), 0u);

  auto got_it = try_lock();
  poll();
  // Unlocking without advancing the clock hands the lock over well inside the 1s limit, so the
  // guard comes back owning it.
  held.unlock();
  poll();
  auto guard = got_it.join_blocking().value();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->owns_lock());
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
