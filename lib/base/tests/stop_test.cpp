#include "base/stop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "base/clock.h"
#include "base/task.h"

namespace {

namespace asio = boost::asio;

// The stop bound counts from the request; the deliveries wait is over once the last
// delivery held has ended, and again for a later stretch of deliveries.
TEST(StopSignalTest, TheBoundCountsFromTheRequestAndDeliveriesAreWaitedFor) {
  using namespace std::chrono_literals;
  base::VirtualClock clock;
  base::StopSignal stop(clock, 5s);
  EXPECT_EQ(stop.time_left(), 5s);
  clock.advance(10s);
  EXPECT_EQ(stop.time_left(), 5s);
  stop.request();
  clock.advance(2s);
  EXPECT_EQ(stop.time_left(), 3s);
  clock.advance(4s);
  EXPECT_EQ(stop.time_left(), 0s);

  // Only this thread runs the context, and only when it settles it: once that is back,
  // everything the last step set going has run, so what has not happened will not.
  asio::io_context io;
  const auto settle = [&io] {
    io.restart();
    io.poll();
  };
  auto done = [&]() -> asio::awaitable<void> { co_await stop.deliveries_done(); };
  auto none_held = base::spawn(io.get_executor(), done());
  settle();
  ASSERT_TRUE(none_held.is_finished());
  EXPECT_TRUE(none_held.join_blocking());
  for (int stretch = 0; stretch < 2; ++stretch) {
    std::optional<base::StopSignal::Delivery> first(stop.begin_delivery());
    std::optional<base::StopSignal::Delivery> second(stop.begin_delivery());
    auto waiting = base::spawn(io.get_executor(), done());
    settle();
    first.reset();
    settle();
    EXPECT_FALSE(waiting.is_finished());
    second.reset();
    settle();
    ASSERT_TRUE(waiting.is_finished());
    EXPECT_TRUE(waiting.join_blocking());
  }
}

// An operation under until_stop: with no stop nothing waits beside it; after a stop it
// is cut off exactly at the instant asked for (its outcome dropped), unless it ends
// first; an exception of its own comes through.
TEST(StopSignalTest, UntilStopCutsAnOperationOffOnlyAtItsInstantAfterTheRequest) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool stop_first;  // the stop is requested before the operation starts
    base::StopAt at;
    std::chrono::seconds grace;
    std::chrono::seconds op;  // how long the operation sleeps
    bool op_throws;           // it throws once its sleep ends (or is cut short)
    bool ended_in_time;       // until_stop's answer
    std::chrono::seconds ended_at;
  };
  const Case cases[] = {
      {"ends in time", false, base::StopAt::Grace, 2s, 1s, false, true, 1s},
      {"cut off at the grace", false, base::StopAt::Grace, 2s, 10s, false, false, 3s},
      {"cut off, its exception dropped", false, base::StopAt::Grace, 2s, 10s, true, false, 3s},
      {"its own exception", false, base::StopAt::Grace, 2s, 1s, true, true, 1s},
      {"stop before it starts", true, base::StopAt::Grace, 2s, 10s, false, false, 2s},
      {"no grace", false, base::StopAt::Grace, 0s, 10s, false, false, 1s},
      {"ends within the grace", false, base::StopAt::Grace, 5s, 2s, false, true, 2s},
      {"cut off at the request", false, base::StopAt::Request, 2s, 10s, false, false, 1s},
      {"cut off at the bound", false, base::StopAt::Bound, 2s, 10s, false, false, 6s},
      {"ends within the bound", false, base::StopAt::Bound, 2s, 4s, false, true, 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::VirtualClock clock;
    base::StopSignal stop(clock, 5s, c.grace);
    const auto start = clock.now();
    if (c.stop_first) stop.request();
    // Only this thread runs the context, and only when it settles it: once that is back,
    // everything the last step set going has run (time moved, a stop requested), so the
    // clock's waits are all that wait, and what has not happened will not.
    asio::io_context io;
    const auto settle = [&io] {
      io.restart();
      io.poll();
    };
    auto op = [&]() -> asio::awaitable<void> {
      co_await clock.sleep_for_quietly(c.op);
      if (c.op_throws) throw std::runtime_error("the operation's own");
    };
    auto guarded = [&]() -> asio::awaitable<bool> {
      co_return co_await base::until_stop(&stop, c.at, op());
    };
    auto running = base::spawn(io.get_executor(), guarded());
    settle();
    ASSERT_GE(clock.sleepers(), 1u);
    // Nothing but the operation itself waits on the clock while no stop is requested.
    if (!c.stop_first) {
      EXPECT_EQ(clock.sleepers(), 1u);
    }
    if (c.stop_first) {
      ASSERT_GE(clock.sleepers(), 2u);  // the operation's and the grace's
      clock.advance(*clock.next_deadline() - clock.now());
    } else {
      clock.advance(1s);
      settle();
      if (c.op > 1s) {  // still under way
        stop.request();
        settle();
        if (c.at != base::StopAt::Request && c.grace > 0s) {
          ASSERT_GE(clock.sleepers(), 2u);
          clock.advance(*clock.next_deadline() - clock.now());
        }
      }
    }
    settle();
    ASSERT_TRUE(running.is_finished());
    auto joined = running.join_blocking();
    if (c.op_throws && c.ended_in_time) {
      EXPECT_FALSE(joined);
    } else {
      ASSERT_TRUE(joined);
      EXPECT_EQ(*joined, c.ended_in_time);
    }
    EXPECT_EQ(clock.now() - start, c.ended_at);
    // Nothing is left waiting on the clock for a grace that no longer matters.
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

}  // namespace

// The sleep between a worker's steps: it ends at its deadline, or as soon as a stop is
// requested, or at once when one was; nothing else waits on the clock beside it.
TEST(StopSignalTest, ASleepEndsAtItsDeadlineOrAtTheStopRequest) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool stop_first;                                 // requested before the sleep begins
    std::optional<std::chrono::seconds> stop_after;  // requested while it sleeps
    std::chrono::seconds ended_at;
  };
  const Case cases[] = {
      {"to its deadline", false, std::nullopt, 10s},
      {"cut short by the request", false, 3s, 3s},
      {"a stop already requested", true, std::nullopt, 0s},
  };
  asio::io_context io;
  const auto settle = [&io] {
    io.restart();
    io.poll();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::VirtualClock clock;
    base::StopSignal stop(clock, 5s, 2s);
    const auto start = clock.now();
    if (c.stop_first) stop.request();
    auto sleeping = base::spawn(io.get_executor(), stop.sleep_until(start + 10s));
    settle();
    if (!c.stop_first) {
      EXPECT_EQ(clock.sleepers(), 1u);
      if (c.stop_after) {
        clock.advance(*c.stop_after);
        settle();
        EXPECT_FALSE(sleeping.is_finished());
        stop.request();
      } else {
        clock.advance(10s);
      }
      settle();
    }
    ASSERT_TRUE(sleeping.is_finished());
    EXPECT_TRUE(sleeping.join_blocking());
    EXPECT_EQ(clock.now() - start, c.ended_at);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}
