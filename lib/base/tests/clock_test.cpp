/*
 * Tests VirtualClock, a clock whose sleeps end only when `advance` moves its time to or past their
 * deadlines, with `sleepers()` and `next_deadline()` to inspect the waits parked on it. The
 * fixture runs one io_context by hand through `poll()` on the test thread, so every `advance` must
 * be followed by a poll before the woken coroutines have run. Further tests check that steady,
 * wall and boot time move together and that local time follows TZ after `tzset`. Others run code
 * on run-time threads, where `wait_for_sleepers` must be called before each `advance`. The real
 * clock is checked last.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "run_time_support.h"
#include "test_support/scoped_env.h"

namespace {

namespace asio = boost::asio;
using base::VirtualClock;
using base::testing::RunTimeThreads;
using namespace std::chrono_literals;

class VirtualClockTest : public ::testing::Test {
 protected:
  // A poll that ran out of work leaves the context stopped, and later polls would then do nothing;
  // `restart` clears that state first.
  void poll() {
    context_.restart();
    context_.poll();
  }
  // The coroutine lambda captures nothing and takes the clock and list by reference and the name
  // and duration as parameters, so its frame holds all it needs after the temporary lambda is
  // gone.
  base::JoinHandle<void> sleeper(std::string name, base::Clock::Duration d) {
    return base::spawn(context_.get_executor(),
                       [](VirtualClock& clock, std::vector<std::string>& woken, std::string name,
                          base::Clock::Duration d) -> asio::awaitable<void> {
                         co_await clock.sleep_for(d);
                         woken.push_back(name);
                       }(clock_, woken_, std::move(name), d));
  }

  VirtualClock clock_;
  std::vector<std::string> woken_;
  // Declared last, so it is destroyed first; frames still pending in it, which refer to `clock_`
  // and `woken_`, are destroyed while those members still exist.
  asio::io_context context_;
};

// Trace: deadlines at 100, 100, 200, 300 ms and 1h. At 99ms nothing is due; at 100ms both 100ms
// sleepers wake in the order they were spawned; a move to 350ms completes 200 then 300; the 1h
// sleeper stays.
TEST_F(VirtualClockTest, AdvanceCompletesTheWaitsThatFallDueInDeadlineOrder) {
  std::vector<base::JoinHandle<void>> tasks;
  tasks.push_back(sleeper("300ms", 300ms));
  tasks.push_back(sleeper("100ms first", 100ms));
  tasks.push_back(sleeper("200ms", 200ms));
  tasks.push_back(sleeper("100ms second", 100ms));
  tasks.push_back(sleeper("1h", 1h));
  // Before this poll no coroutine has started, so none is registered with the clock yet.
  poll();
  ASSERT_EQ(clock_.sleepers(), 5u);
  EXPECT_EQ(clock_.next_deadline(), clock_.now() + 100ms);

  clock_.advance(99ms);
  poll();
  EXPECT_TRUE(woken_.empty());
  clock_.advance(1ms);  // a deadline equal to now is due
  poll();
  EXPECT_EQ(woken_, (std::vector<std::string>{"100ms first", "100ms second"}));
  clock_.advance(250ms);  // one move past two deadlines completes both, in order
  poll();
  EXPECT_EQ(woken_, (std::vector<std::string>{"100ms first", "100ms second", "200ms", "300ms"}));
  EXPECT_EQ(clock_.sleepers(), 1u);
  EXPECT_FALSE(tasks.back().is_finished());
}

// A zero duration and a deadline already past both end on the first poll, with no `advance`, and
// leave no sleeper behind.
TEST_F(VirtualClockTest, APastDeadlineCompletesWithoutMovingTime) {
  auto start = clock_.now();
  auto task = sleeper("zero", 0ms);
  auto past =
      base::spawn(context_.get_executor(), base::testing::co_lambda([&]() -> asio::awaitable<void> {
                    co_await clock_.sleep_until(start - 1s);
                  }));
  poll();
  EXPECT_EQ(woken_, std::vector<std::string>{"zero"});
  EXPECT_TRUE(past.is_finished());
  EXPECT_EQ(clock_.now(), start);
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(VirtualClockTest, ACancelledSleepLeavesTheClock) {
  auto task = sleeper("never", 1s);
  auto other = sleeper("other", 1s);
  poll();
  ASSERT_EQ(clock_.sleepers(), 2u);
  // The abort takes effect only when the context runs, so the count drops after the next poll.
  task.abort();
  poll();
  EXPECT_EQ(clock_.sleepers(), 1u);
  EXPECT_TRUE(task.join_blocking().error().is_cancelled());
  clock_.advance(1s);
  poll();
  EXPECT_EQ(woken_, std::vector<std::string>{"other"});
}

TEST(VirtualClock, SteadyWallAndBootTimeMoveTogether) {
  VirtualClock clock;
  auto steady = clock.now();
  auto wall = clock.wall_now();
  auto boot = clock.boot_now();
  EXPECT_EQ(wall, std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)));
  // The 5ns shows that all three times move by the exact amount, down to the nanosecond.
  clock.advance(90min + 5ns);
  EXPECT_EQ(clock.now() - steady, 90min + 5ns);
  EXPECT_EQ(clock.wall_now() - wall, 90min + 5ns);
  EXPECT_EQ(clock.boot_now() - boot, 90min + 5ns);
}

// Sets TZ, and reads it, for the life of the object; the old value (and the library's
// idea of the zone) comes back after.
class ScopedTimeZone {
 public:
  // The environment change sits in an optional so the destructor can restore TZ before calling
  // `tzset`; in the other order the library would keep the test's zone.
  explicit ScopedTimeZone(const char* zone) : env_(std::in_place, "TZ", std::string(zone)) {
    tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<test_support::ScopedEnv> env_;
};

TEST(VirtualClock, LocalTimeFollowsTheWallTimeInTheSystemZone) {
  // 2024-01-01 is a Monday. POSIX zone rules need no zone files.
  VirtualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)));
  {
    ScopedTimeZone utc("UTC0");
    auto local = clock.local_now();
    EXPECT_EQ(local.year, 2024);
    EXPECT_EQ(local.month, 1);
    EXPECT_EQ(local.day, 1);
    EXPECT_EQ(local.weekday, 0);
    EXPECT_EQ(local.hour, 0);
    EXPECT_EQ(local.utc_offset_seconds, 0);
  }
  {
    // 22:59:59.5 UTC on Sunday is 23:59:59.5 on Sunday in Central Europe.
    ScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
    // One hour and 500ms before the test's fixed instant; at the zone's +3600s offset that reads
    // 23:59:59.5 of the previous day, a Sunday (weekday 6, counting from Monday as 0). The extra
    // 500ms then crosses midnight to weekday 0, hour 0.
    VirtualClock sunday(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)) -
                        1h - 500ms);
    auto local = sunday.local_now();
    EXPECT_EQ(local.day, 31);
    EXPECT_EQ(local.weekday, 6);
    EXPECT_EQ(local.hour, 23);
    EXPECT_EQ(local.minute, 59);
    EXPECT_EQ(local.second, 59);
    EXPECT_EQ(local.nanosecond, 500'000'000u);
    EXPECT_EQ(local.utc_offset_seconds, 3600);
    sunday.advance(500ms);
    EXPECT_EQ(sunday.local_now().weekday, 0);
    EXPECT_EQ(sunday.local_now().hour, 0);
  }
}

// The zone read last stays in force until it is read again: a conversion looks at no
// zone's setting or file of its own.
TEST(VirtualClock, LocalTimeKeepsTheZoneReadLast) {
  VirtualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)));
  ScopedTimeZone utc("UTC0");
  // Sets TZ without calling `tzset`, so the first read still uses UTC; after the call, POSIX
  // "UTC-2" puts local time two hours ahead. `east` is destroyed before `utc`, whose destructor
  // then restores TZ and rereads it.
  test_support::ScopedEnv east("TZ", "UTC-2");
  EXPECT_EQ(clock.local_now().hour, 0);
  tzset();
  EXPECT_EQ(clock.local_now().hour, 2);
}

// The pattern of tests whose code under test runs on run-time threads: wait until it
// sleeps, then move time.
TEST(VirtualClock, ATestWaitsForSleepersBeforeMovingTime) {
  // The coroutine runs on background threads, so each `advance` waits until it has parked;
  // advancing earlier would move time before the sleep began. The `min` caps the last slice:
  // sleeps of 100, 100 and 50 ms give 3 slices.
  RunTimeThreads run_time(2);
  VirtualClock clock;
  auto task = base::spawn(
      run_time.executor(), base::testing::co_lambda([&]() -> asio::awaitable<int> {
        int slices = 0;
        auto deadline = clock.now() + 250ms;
        while (clock.now() < deadline) {
          co_await clock.sleep_for(std::min<base::Clock::Duration>(100ms, deadline - clock.now()));
          ++slices;
        }
        co_return slices;
      }));
  for (auto step : {100ms, 100ms, 50ms}) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline(), clock.now() + step);
    clock.advance(step);
  }
  EXPECT_EQ(task.join_blocking().value(), 3);
}

// A sleeper on a run-time thread leaves the clock on its own thread once cancelled: the
// test waits for that, and a wait for what cannot come runs out.
TEST(VirtualClock, ATestWaitsForSleepersToLeave) {
  RunTimeThreads run_time(2);
  VirtualClock clock;
  auto sleep = [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1h); };
  auto leaving = base::spawn(run_time.executor(), sleep());
  auto staying = base::spawn(run_time.executor(), sleep());
  // The aborted sleeper leaves the clock on a run-time thread, so the test waits for the count to
  // fall. The wait for zero with a 10ms bound fails, because `staying` is still parked.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  leaving.abort();
  ASSERT_TRUE(clock.wait_for_sleepers_at_most(1));
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(clock.wait_for_sleepers_at_most(0, 10ms));
  EXPECT_TRUE(leaving.join_blocking().error().is_cancelled());
  clock.advance(1h);
  EXPECT_TRUE(staying.join_blocking().has_value());
  EXPECT_TRUE(clock.wait_for_sleepers_at_most(0));
}

// A coroutine parked on the virtual clock is outstanding work: `run` does not return
// under it.
TEST(VirtualClock, ASleeperKeepsTheRunTimeRunning) {
  // No work guard keeps this context running, yet `run` returns only after `advance` completes the
  // parked sleep.
  asio::io_context context;
  VirtualClock clock;
  auto task = base::spawn(
      context.get_executor(),
      base::testing::co_lambda([&]() -> asio::awaitable<void> { co_await clock.sleep_for(1s); }));
  std::thread runner([&] { context.run(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  runner.join();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(task.join_blocking().has_value());
}

// Real sleeps last at least their duration, an aborted hour-long sleep ends cancelled, boot time
// is positive and never goes back, and wall time is later than the fixed instant used in the tests
// above.
TEST(RealClock, SleepsAndIsCancelled) {
  RunTimeThreads run_time;
  base::Clock& clock = base::real_clock();
  auto start = clock.now();
  auto short_sleep = base::spawn(
      run_time.executor(),
      base::testing::co_lambda([&]() -> asio::awaitable<void> { co_await clock.sleep_for(1ms); }));
  EXPECT_TRUE(short_sleep.join_blocking().has_value());
  EXPECT_GE(clock.now() - start, 1ms);

  auto long_sleep = base::spawn(
      run_time.executor(),
      base::testing::co_lambda([&]() -> asio::awaitable<void> { co_await clock.sleep_for(1h); }));
  long_sleep.abort();
  EXPECT_TRUE(long_sleep.join_blocking().error().is_cancelled());

  auto boot = clock.boot_now();
  EXPECT_GT(boot.time_since_epoch().count(), 0);
  EXPECT_GE(clock.boot_now(), boot);
  EXPECT_GT(clock.wall_now().time_since_epoch(), std::chrono::seconds(1704067200));
}

}  // namespace
