/*
 * Tests base::spawn and its JoinHandle: a task's value, an error it returns, an exception it
 * throws and a cancellation each reach the joiner in a distinct way. Most tests drive one
 * io_context from the test thread against a VirtualClock, so a task moves only on poll() and on
 * clock advances. Others run tasks on RunTimeThreads, to check joins across threads and frames
 * destroyed together with their io_context. One test checks that a blocking join on a run-time
 * thread is caught by a debug assertion.
 */
#include "base/task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "run_time_support.h"

namespace {

namespace asio = boost::asio;
using base::JoinError;
using base::VirtualClock;
using base::testing::RunTimeThreads;
using namespace std::chrono_literals;

// display quotes the panic message and escapes quotes and newlines inside it, and "{}" must give
// the same text. "{:?}" names the variant instead. A panic with no message drops the quoted part
// in both forms.
TEST(JoinError, Texts) {
  struct Case {
    JoinError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {JoinError::cancelled(), "task was cancelled", "JoinError::Cancelled"},
      {JoinError::panicked("boom"), "task panicked with message \"boom\"",
       "JoinError::Panic(\"boom\")"},
      {JoinError::panicked("say \"hi\"\n"), "task panicked with message \"say \\\"hi\\\"\\n\"",
       "JoinError::Panic(\"say \\\"hi\\\"\\n\")"},
      {JoinError::panicked(std::nullopt), "task panicked", "JoinError::Panic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
  // A JoinError converts into the error side of a Result, and calling value() on that Result
  // throws base::ResultError.
  base::Result<int, JoinError> failed = JoinError::cancelled();
  EXPECT_THROW(failed.value(), base::ResultError);
}

// One thread, driven by the test: every step is deterministic.
class TaskTest : public ::testing::Test {
 protected:
  // poll leaves the context stopped once it runs out of ready work, so restart is needed first;
  // without it, every poll after the first would run nothing.
  void poll() {
    context_->restart();
    context_->poll();
  }
  asio::any_io_executor executor() { return context_->get_executor(); }

  VirtualClock clock_;
  // Held by pointer so that a test can destroy the context partway through with reset(), standing
  // for the run time's shut-down.
  std::unique_ptr<asio::io_context> context_ = std::make_unique<asio::io_context>();
};

// The virtual sleep ends only when the clock reaches the full second: at 999ms the task is still
// pending, and after 1ms more the next poll resumes it. is_finished stays true after
// join_blocking.
TEST_F(TaskTest, IsFinishedOnlyOnceTheTaskHasEnded) {
  auto task = base::spawn(executor(), base::testing::co_lambda([&]() -> asio::awaitable<int> {
                            co_await clock_.sleep_for(1s);
                            co_return 42;
                          }));
  // The coroutine does not run until the context is polled.
  EXPECT_FALSE(task.is_finished());
  poll();
  EXPECT_FALSE(task.is_finished());
  clock_.advance(999ms);
  poll();
  EXPECT_FALSE(task.is_finished());
  clock_.advance(1ms);
  poll();
  EXPECT_TRUE(task.is_finished());
  auto outcome = task.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 42);
  EXPECT_TRUE(task.is_finished());
}

// join() suspends until its task ends, or returns at once if the task already has. The joiner
// waits on slow first, so seen gets "slow" before "quick", even though quick finished during the
// first poll.
TEST_F(TaskTest, JoinWaitsForTheTaskOrTakesWhatIsThere) {
  auto slow =
      base::spawn(executor(), base::testing::co_lambda([&]() -> asio::awaitable<std::string> {
                    co_await clock_.sleep_for(1s);
                    co_return "slow";
                  }));
  auto quick =
      base::spawn(executor(), []() -> asio::awaitable<std::string> { co_return "quick"; }());
  std::vector<std::string> seen;
  auto joiner =
      base::spawn(executor(), base::testing::co_lambda([&]() -> asio::awaitable<void> {
                    seen.push_back((co_await slow.join()).value());   // suspends until `slow` ends
                    seen.push_back((co_await quick.join()).value());  // long finished
                  }));
  poll();
  EXPECT_TRUE(quick.is_finished());
  EXPECT_TRUE(seen.empty());
  clock_.advance(1s);
  poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"slow", "quick"}));
  EXPECT_TRUE(joiner.join_blocking().has_value());
}

// A Result the task returns is its value: the join succeeds, and the error sits in the inner
// Result.
TEST_F(TaskTest, TheTasksOwnErrorComesThroughAsItsValue) {
  using Outcome = base::Result<int, std::string>;
  auto task = base::spawn(executor(), []() -> asio::awaitable<Outcome> {
    co_return Outcome(boost::system::in_place_error, "no such job");
  }());
  poll();
  auto joined = task.join_blocking();
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error(), "no such job");
}

// A thrown exception becomes JoinError::panicked. std::runtime_error keeps its text;
// NotAnException carries no message and gives panicked(std::nullopt).
TEST_F(TaskTest, ATaskThatThrowsIsJoinedAsPanicked) {
  struct NotAnException {};
  auto with_text = base::spawn(executor(), []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 1;
  }());
  auto without_text = base::spawn(executor(), []() -> asio::awaitable<void> {
    throw NotAnException{};
    co_return;
  }());
  poll();
  auto first = with_text.join_blocking();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), JoinError::panicked("boom"));
  auto second = without_text.join_blocking();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), JoinError::panicked(std::nullopt));
}

// abort only asks for cancellation: the task is finished only after the next poll delivers it.
// That poll wakes the pending sleep, so the sleeper count drops to 0 and the code after the sleep
// never runs.
TEST_F(TaskTest, AnAbortedTaskIsJoinedAsCancelled) {
  bool went_on = false;
  auto task = base::spawn(executor(), base::testing::co_lambda([&]() -> asio::awaitable<int> {
                            co_await clock_.sleep_for(1h);
                            went_on = true;
                            co_return 1;
                          }));
  poll();
  ASSERT_EQ(clock_.sleepers(), 1u);
  task.abort();
  EXPECT_FALSE(task.is_finished());  // the cancellation is delivered on the task's strand
  poll();
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(clock_.sleepers(), 0u);
  auto outcome = task.join_blocking();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), JoinError::cancelled());
  EXPECT_FALSE(went_on);
  task.abort();  // nothing once finished
}

// The cancellation arrives as a boost::system::system_error thrown from the interrupted sleep. A
// task that catches it and returns normally is joined with its value 7, not as cancelled.
TEST_F(TaskTest, AnAbortedTaskThatFinishesAnywayKeepsItsValue) {
  auto task = base::spawn(executor(), base::testing::co_lambda([&]() -> asio::awaitable<int> {
                            try {
                              co_await clock_.sleep_for(1h);
                            } catch (const boost::system::system_error&) {
                            }
                            co_return 7;
                          }));
  poll();
  task.abort();
  poll();
  auto outcome = task.join_blocking();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, 7);
}

// The run time's shut-down destroys the pending frame: destructors run, nothing after
// the pending wait does, and the handle (outliving the run time) reads cancelled.
TEST_F(TaskTest, AFrameDestroyedAtShutdownIsJoinedAsCancelled) {
  // Its destructor records the moment the coroutine frame is destroyed.
  struct Recorder {
    std::vector<std::string>* events;
    ~Recorder() { events->push_back("destroyed"); }
  };
  std::vector<std::string> events;
  auto task = base::spawn(executor(), base::testing::co_lambda([&]() -> asio::awaitable<void> {
                            Recorder recorder{&events};
                            co_await clock_.sleep_for(1h);
                            events.push_back("sent");
                          }));
  auto finished_earlier = base::spawn(executor(), []() -> asio::awaitable<int> { co_return 1; }());
  poll();
  ASSERT_EQ(clock_.sleepers(), 1u);
  auto late = base::spawn(executor(), []() -> asio::awaitable<int> { co_return 1; }());

  // Destroying the context destroys the suspended frame: Recorder's destructor runs, "sent" is
  // never pushed and the clock loses its sleeper. Both that task and `late`, which was spawned but
  // never polled, read as cancelled, while finished_earlier keeps the value it already produced.
  context_.reset();
  EXPECT_EQ(events, std::vector<std::string>{"destroyed"});
  EXPECT_EQ(clock_.sleepers(), 0u);
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(task.join_blocking().error(), JoinError::cancelled());
  EXPECT_TRUE(finished_earlier.join_blocking().has_value());
  ASSERT_TRUE(late.is_finished());
  EXPECT_EQ(late.join_blocking().error(), JoinError::cancelled());
  // Moving past the hour wakes nothing, because the sleep went away with the frame.
  clock_.advance(2h);  // nothing left to wake
  EXPECT_EQ(events, std::vector<std::string>{"destroyed"});
}

// The task runs on the other threads, and the joiner is a coroutine on context_. After poll the
// joiner is suspended in join, and resetting context_ destroys it before the task ends. The task
// still finishes, and the destroyed joiner is never resumed, so joined stays false.
TEST_F(TaskTest, AJoinerDestroyedAtShutdownLeavesTheTaskAlone) {
  RunTimeThreads other;
  auto task = base::spawn(other.executor(), base::testing::co_lambda([&]() -> asio::awaitable<int> {
                            co_await clock_.sleep_for(1s);
                            co_return 5;
                          }));
  // The task must have reached its sleep before the joiner starts, so that the 1s advance below is
  // what lets it end.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  bool joined = false;
  asio::co_spawn(
      *context_,
      [&]() -> asio::awaitable<void> {
        // What the join gives never matters: the joiner goes before it can resume.
        (void)co_await task.join();
        joined = true;
      },
      asio::detached);
  poll();
  context_.reset();
  clock_.advance(1s);
  other.finish();
  EXPECT_FALSE(joined);
  EXPECT_TRUE(task.is_finished());
}

// 200 tasks on four threads each yield once and return their index. Even-numbered tasks are joined
// by coroutines on two other threads, odd-numbered ones by join_blocking from this thread. The sum
// must be 0 + 1 + ... + 199 = 200 * 199 / 2 = 19900, so every value must arrive exactly once.
TEST(Task, HandlesAreSafeWhenTasksFinishOnOtherThreads) {
  RunTimeThreads run_time(4);
  RunTimeThreads joiners(2);
  constexpr int kTasks = 200;
  std::vector<base::JoinHandle<int>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(base::spawn(run_time.executor(), [](int n) -> asio::awaitable<int> {
      // Posting to its own executor makes each task suspend once, so it can finish on any run-time
      // thread after its handle exists.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return n;
    }(i)));
  }
  // Half are joined from coroutines on another io_context, half from this thread.
  std::atomic<long> sum{0};
  std::vector<base::JoinHandle<void>> joins;
  for (int i = 0; i < kTasks; i += 2) {
    joins.push_back(
        base::spawn(joiners.executor(), base::testing::co_lambda([&, i]() -> asio::awaitable<void> {
                      sum += (co_await tasks[i].join()).value();
                    })));
  }
  for (int i = 1; i < kTasks; i += 2) sum += tasks[i].join_blocking().value();
  for (auto& j : joins) EXPECT_TRUE(j.join_blocking().has_value());
  EXPECT_EQ(sum.load(), long{kTasks} * (kTasks - 1) / 2);
  for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
}

// EXPECT_DEBUG_DEATH expects the process to die only in builds with asserts; in other builds the
// block simply runs. The threadsafe style runs the death test in a fresh process.
TEST(TaskDeathTest, BlockingJoinOnARunTimeThreadIsAsserted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(
      {
        asio::io_context context;
        auto task =
            base::spawn(context.get_executor(), []() -> asio::awaitable<int> { co_return 1; }());
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
              // Finished first, so that a build without asserts does not block here.
              while (!task.is_finished()) {
                // Yields to the context until the task has ended, so that without asserts
                // join_blocking returns at once instead of blocking the context's only thread.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              }
              (void)task.join_blocking();
            },
            asio::detached);
        context.run();
      },
      "join_blocking called on a run-time thread");
}

}  // namespace
