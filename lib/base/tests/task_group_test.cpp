#include "base/task_group.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "run_time_support.h"

namespace {

namespace asio = boost::asio;
using base::JoinError;
using base::OnFailure;
using namespace std::chrono_literals;

// Names each failure as "task: what", and records every one it was given.
struct Named {
  std::shared_ptr<std::vector<std::string>> seen;
  std::string operator()(std::string_view task, const std::string& error) const {
    return record(task, error);
  }
  std::string operator()(std::string_view task, const JoinError& error) const {
    return record(task, error.display());
  }
  std::string record(std::string_view task, const std::string& what) const {
    seen->push_back(std::string(task) + ": " + what);
    return seen->back();
  }
};

using Group = base::TaskGroup<std::string, Named>;
using Outcome = Group::Outcome;

// One thread, driven by the test: every step is deterministic.
class TaskGroupTest : public ::testing::Test {
 protected:
  void poll() {
    context_.restart();
    context_.poll();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // A task that ends after `after` with `error` (none: success).
  asio::awaitable<Outcome> ends(base::Clock::Duration after, std::optional<std::string> error) {
    co_await clock_.sleep_for(after);
    if (error) co_return Outcome(boost::system::in_place_error, *error);
    co_return Outcome{};
  }
  asio::awaitable<Outcome> throws(std::string what) {
    throw std::runtime_error(what);
    co_return Outcome{};
  }
  // A task that sleeps for an hour, telling `ended` when its frame goes.
  asio::awaitable<Outcome> sleeps(std::shared_ptr<bool> ended) {
    struct Tell {
      std::shared_ptr<bool> ended;
      ~Tell() { *ended = true; }
    } tell{std::move(ended)};
    co_await clock_.sleep_for(1h);
    co_return Outcome{};
  }

  base::JoinHandle<Outcome> join(Group& group) { return base::spawn(executor(), group.join()); }

  base::VirtualClock clock_;
  asio::io_context context_;
  std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
  Group group_{Named{seen_}};
};

// A task that returns its error, one that throws and one that is cancelled: each failure
// is named for its task, none is dropped, and the first in starting order is the group's.
TEST_F(TaskGroupTest, EveryFailureIsKeptUnderItsTasksName) {
  auto ended = std::make_shared<bool>(false);
  group_.spawn(executor(), "fine", ends(0s, std::nullopt));
  group_.spawn(executor(), "refusing", ends(0s, "refused"));
  group_.spawn(executor(), "throwing", throws("boom"));
  group_.spawn(executor(), "sleeping", sleeps(ended));
  poll();
  group_.abort();
  auto joined = join(group_);
  poll();
  ASSERT_TRUE(joined.is_finished());
  auto outcome = joined.join_blocking().value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "refusing: refused");
  EXPECT_EQ(*seen_, (std::vector<std::string>{"refusing: refused",
                                              "throwing: task panicked with message \"boom\"",
                                              "sleeping: task was cancelled"}));
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(group_.empty());
}

// The join ends only once every task has, and the first failure is the first task's in
// starting order, not the first to happen.
TEST_F(TaskGroupTest, TheJoinWaitsForEveryTaskAndTheFirstStartedFailureWins) {
  group_.spawn(executor(), "late", ends(2s, "late error"));
  group_.spawn(executor(), "early", ends(0s, "early error"));
  group_.spawn(executor(), "slow", ends(3s, std::nullopt));
  auto joined = join(group_);
  poll();
  clock_.advance(2s);
  poll();
  EXPECT_FALSE(joined.is_finished());
  clock_.advance(1s);
  poll();
  ASSERT_TRUE(joined.is_finished());
  auto outcome = joined.join_blocking().value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "late: late error");
  EXPECT_EQ(*seen_, (std::vector<std::string>{"late: late error", "early: early error"}));
  EXPECT_EQ(clock_.sleepers(), 0u);

  // Nothing failed, nothing to wait for: success.
  auto empty = join(group_);
  poll();
  ASSERT_TRUE(empty.is_finished());
  EXPECT_TRUE(empty.join_blocking().value());
}

// A task whose failure ends the rest: the tasks after it are aborted, and their
// cancellation is no failure of theirs; an error of their own still counts.
TEST_F(TaskGroupTest, AFailureThatEndsTheRestAbortsTheLaterTasks) {
  auto ended = std::make_shared<bool>(false);
  group_.spawn(executor(), "first", ends(1s, "cut short"), OnFailure::AbortRest);
  group_.spawn(executor(), "waiting", sleeps(ended));
  group_.spawn(executor(), "failed too", ends(0s, "its own"));
  auto joined = join(group_);
  poll();
  clock_.advance(1s);
  poll();
  ASSERT_TRUE(joined.is_finished());
  EXPECT_TRUE(*ended);
  auto outcome = joined.join_blocking().value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "first: cut short");
  EXPECT_EQ(*seen_, (std::vector<std::string>{"first: cut short", "failed too: its own"}));

  // A task that ends the rest but succeeds leaves them running.
  group_.spawn(executor(), "fine", ends(0s, std::nullopt), OnFailure::AbortRest);
  group_.spawn(executor(), "slow", ends(1s, std::nullopt));
  auto second = join(group_);
  poll();
  EXPECT_FALSE(second.is_finished());
  clock_.advance(1s);
  poll();
  ASSERT_TRUE(second.is_finished());
  EXPECT_TRUE(second.join_blocking().value());
}

TEST_F(TaskGroupTest, ReleasingTheGroupAbortsItsTasks) {
  auto ended = std::make_shared<bool>(false);
  {
    Group group{Named{seen_}};
    group.spawn(executor(), "sleeping", sleeps(ended));
    poll();
    ASSERT_EQ(clock_.sleepers(), 1u);
  }
  poll();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_TRUE(seen_->empty());
}

// The joiner cancelled from outside: every task is aborted and has ended before the join
// gives up, so none outlives what it was started for.
TEST_F(TaskGroupTest, ACancelledJoinEndsEveryTaskFirst) {
  auto ended = std::make_shared<bool>(false);
  auto also = std::make_shared<bool>(false);
  group_.spawn(executor(), "sleeping", sleeps(ended));
  group_.spawn(executor(), "also sleeping", sleeps(also));
  auto joined = join(group_);
  poll();
  joined.abort();
  poll();
  ASSERT_TRUE(joined.is_finished());
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(*also);
  EXPECT_EQ(joined.join_blocking().error(), JoinError::cancelled());
  EXPECT_TRUE(seen_->empty());
}

}  // namespace
