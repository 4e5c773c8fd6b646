#include "base/race.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unwind.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/run_time.h"
#include "base/task.h"
#include "base/timeout.h"
#include "run_time_support.h"

// Every exception raised in this program passes through the unwinder's entry point: a
// `throw` and std::rethrow_exception alike (Asio rethrows a coroutine's exception at each
// frame it leaves). Counting the calls here tells whether a race's loser threw.
namespace {
std::atomic<int> raised{0};
}

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
  static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  raised.fetch_add(1);
  return next(exception);
}

namespace {

namespace asio = boost::asio;
using base::VirtualClock;
using base::WaitEnd;
using namespace std::chrono_literals;

class RaceTest : public ::testing::Test {
 protected:
  void poll() {
    context_.restart();
    context_.poll();
  }

  // Runs `race` to its end on this thread, moving virtual time by `advance` once it waits
  // and calling `act` before that; the index it gave, or the exception it threw.
  struct Outcome {
    std::optional<std::size_t> first;
    std::exception_ptr thrown;
  };
  Outcome run(asio::awaitable<std::size_t> race, asio::cancellation_signal* cancel = nullptr,
              const std::function<void()>& act = {}, base::Clock::Duration advance = 0s) {
    Outcome out;
    bool done = false;
    auto handler = [&](std::exception_ptr e, std::size_t first) {
      if (e) {
        out.thrown = e;
      } else {
        out.first = first;
      }
      done = true;
    };
    if (cancel) {
      asio::co_spawn(context_, std::move(race),
                     asio::bind_cancellation_slot(cancel->slot(), handler));
    } else {
      asio::co_spawn(context_, std::move(race), handler);
    }
    poll();
    if (act) act();
    poll();
    if (advance > 0s) clock_.advance(advance);
    poll();
    EXPECT_TRUE(done);
    return out;
  }

  asio::awaitable<void> after(base::Clock::Duration d) { co_await clock_.sleep_for(d); }

  VirtualClock clock_;
  base::Event event_;
  asio::io_context context_;
};

bool is_aborted(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// The loser of a race is cancelled every time the other side ends first; a quiet wait
// ends then without an exception, and so does the race.
TEST_F(RaceTest, AQuietLoserEndsWithoutAnException) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::size_t>()> race;
    std::function<void()> act;
    base::Clock::Duration advance;
    std::size_t first;
  };
  const std::vector<Case> cases = {
      {"a sleep that ends beside a stop wait",
       [&] { return base::race(clock_.sleep_for_quietly(100ms), event_.wait_quietly()); },
       {},
       100ms,
       0},
      {"a stop that ends a sleep",
       [&] { return base::race(clock_.sleep_for_quietly(100ms), event_.wait_quietly()); },
       [&] { event_.set(); }, 0s, 1},
      {"an operation in time beside a quiet sleep",
       [&] { return base::race(after(1s), clock_.sleep_for_quietly(2s)); },
       {},
       1s,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raised = 0;
    auto out = run(c.race(), nullptr, c.act, c.advance);
    EXPECT_EQ(raised.load(), 0);
    ASSERT_FALSE(out.thrown);
    EXPECT_EQ(out.first, c.first);
    EXPECT_EQ(clock_.sleepers(), 0u);
  }
}

// What the race is built on: a time limit met in time, a task's end beside its abort
// wait, a watch on a task, a sleep of the real clock cancelled.
TEST_F(RaceTest, TimeLimitsTasksAndTheRealClockLoseQuietly) {
  raised = 0;
  auto watched = base::spawn(context_.get_executor(), after(1h));
  auto watching = base::spawn(context_.get_executor(),
                              base::race(clock_.sleep_for_quietly(1s), watched.finished()));
  poll();
  clock_.advance(1s);
  poll();
  EXPECT_EQ(watching.join_blocking().value(), 0u);
  EXPECT_FALSE(watched.is_finished());
  clock_.advance(1h);
  poll();
  EXPECT_TRUE(watched.join_blocking().has_value());  // the watch left the outcome alone
  EXPECT_EQ(raised.load(), 0);

  auto in_time = base::spawn(context_.get_executor(),
                             base::with_timeout(clock_, 2s, [this]() -> asio::awaitable<int> {
                               co_await clock_.sleep_for(1s);
                               co_return 42;
                             }()));
  poll();
  clock_.advance(1s);
  poll();
  ASSERT_TRUE(in_time.is_finished());
  EXPECT_EQ(in_time.join_blocking().value(), std::optional<int>(42));
  EXPECT_EQ(raised.load(), 0);

  base::testing::RunTimeThreads threads;
  base::Clock& real = base::real_clock();
  auto quick = []() -> asio::awaitable<void> { co_return; };
  auto raced = base::spawn(threads.executor(), base::race(quick(), real.sleep_for_quietly(1h)));
  EXPECT_EQ(raced.join_blocking().value(), 0u);
  EXPECT_EQ(raised.load(), 0);
}

// The counter itself: a loser that throws its cancellation is seen.
TEST_F(RaceTest, AThrowingLoserIsCounted) {
  raised = 0;
  auto out = run(base::race(after(1s), clock_.sleep_for(2s)), nullptr, {}, 1s);
  EXPECT_EQ(out.first, 0u);
  EXPECT_GE(raised.load(), 1);
}

TEST_F(RaceTest, AFailureEndsTheRaceAtOnceAndPropagates) {
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("refused");
    co_return;
  };
  auto out = run(base::race(clock_.sleep_for_quietly(1h), failing()));
  ASSERT_TRUE(out.thrown);
  EXPECT_THROW(std::rethrow_exception(out.thrown), std::runtime_error);
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// Cancelled from outside, both sides are cancelled and the first to end decides, as it did
// when every wait threw: a wait that ended cancelled gives operation_aborted, an operation
// that made a value of its cancellation gives its index.
TEST_F(RaceTest, ARaceCancelledFromOutsideCancelsBothSidesAndGivesWhatItGaveBefore) {
  auto to_value = [this]() -> asio::awaitable<void> {
    try {
      co_await clock_.sleep_for(1h);
    } catch (const boost::system::system_error&) {
    }
  };
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::size_t>()> race;
    std::optional<std::size_t> first;  // none: operation_aborted
  };
  const std::vector<Case> cases = {
      {"two quiet waits",
       [&] { return base::race(clock_.sleep_for_quietly(1h), event_.wait_quietly()); },
       std::nullopt},
      {"a quiet wait first", [&] { return base::race(event_.wait_quietly(), to_value()); },
       std::nullopt},
      {"an operation that makes a value first",
       [&] { return base::race(to_value(), clock_.sleep_for_quietly(1h)); }, 0},
      {"a throwing operation first",
       [&] { return base::race(after(1h), clock_.sleep_for_quietly(1h)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal cancel;
    auto out = run(c.race(), &cancel, [&] { cancel.emit(asio::cancellation_type::terminal); });
    if (c.first) {
      EXPECT_FALSE(out.thrown);
      EXPECT_EQ(out.first, c.first);
    } else {
      EXPECT_TRUE(is_aborted(out.thrown));
    }
    EXPECT_EQ(clock_.sleepers(), 0u);
  }
}

// The same through the ways the program cancels: an aborted task reads as cancelled, and a
// time limit cancelled from outside is no time-out.
TEST_F(RaceTest, AnAbortedTaskWithARaceReadsAsCancelled) {
  auto racing = base::spawn(context_.get_executor(),
                            base::race(clock_.sleep_for_quietly(1h), event_.wait_quietly()));
  auto limited = base::spawn(context_.get_executor(), base::with_timeout(clock_, 1h, after(2h)));
  poll();
  racing.abort();
  limited.abort();
  poll();
  ASSERT_TRUE(racing.is_finished());
  ASSERT_TRUE(limited.is_finished());
  EXPECT_TRUE(racing.join_blocking().error().is_cancelled());
  EXPECT_TRUE(limited.join_blocking().error().is_cancelled());
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(RaceTest, QuietWaitsTellHowTheyEnded) {
  std::vector<WaitEnd> ends;
  auto record = [&](asio::awaitable<WaitEnd> wait) -> asio::awaitable<void> {
    ends.push_back(co_await std::move(wait));
  };
  auto slept = base::spawn(context_.get_executor(), record(clock_.sleep_for_quietly(1s)));
  auto cut = base::spawn(context_.get_executor(), record(clock_.sleep_for_quietly(1s)));
  auto set = base::spawn(context_.get_executor(), record(event_.wait_quietly()));
  poll();
  cut.abort();
  poll();
  clock_.advance(1s);
  event_.set();
  poll();
  EXPECT_EQ(ends, (std::vector<WaitEnd>{WaitEnd::Cancelled, WaitEnd::Done, WaitEnd::Done}));
  // The wait ended, so the task kept its value although it was aborted.
  EXPECT_TRUE(cut.join_blocking().has_value());
}

}  // namespace
