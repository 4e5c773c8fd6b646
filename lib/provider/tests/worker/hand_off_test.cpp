// Collecting finished command tasks and spawning new ones.
#include "worker/hand_off.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.h"
#include "base/run_time.h"
#include "test_support/run.h"

namespace {

namespace asio = boost::asio;
using provider::ProviderError;
using provider::worker::CommandTask;
using provider::worker::CommandTaskHandle;
using provider::worker::CommandTaskResult;
using ::testing::ElementsAre;
using Level = base::log::Level;

// The fixture spawns command tasks on a two-thread run time and runs `collect_finished_tasks` on
// the separate `io_`. Declared first, `capture_` is destroyed last, after `run_time_` and `io_`,
// so it is still there while they shut down.
class HandOffTest : public ::testing::Test {
 protected:
  // A task that is finished once `gate` is set (or at once when null).
  CommandTaskHandle task(CommandTaskResult outcome, base::Event* gate = nullptr) {
    // The lambda captures nothing and takes its inputs as parameters, which the language copies
    // into the coroutine frame. A capturing lambda would leave the frame pointing into a temporary
    // that dies before the spawned task runs.
    auto body = [](CommandTaskResult r, base::Event* g) -> asio::awaitable<CommandTaskResult> {
      if (g) co_await g->wait();
      co_return r;
    };
    return base::spawn(run_time_.executor(), body(std::move(outcome), gate));
  }
  CommandTaskHandle throwing(std::string what) {
    auto body = [](std::string w) -> asio::awaitable<CommandTaskResult> {
      // The `co_return` below makes this lambda a coroutine, so the exception is raised inside the
      // spawned task rather than at the call. The first test shows it reported as "task panicked
      // with message".
      throw std::runtime_error(w);
      co_return CommandTaskResult();
    };
    return base::spawn(run_time_.executor(), body(std::move(what)));
  }
  // Spins with no timeout, so calling this on a task whose gate is never set hangs the test.
  void wait_finished(CommandTaskHandle& h) {
    while (!h.is_finished()) std::this_thread::yield();
  }
  void collect(std::deque<CommandTaskHandle>& tasks) {
    test_support::run(io_, provider::worker::collect_finished_tasks(tasks));
  }

  base::log::ScopedCapture capture_;
  base::RunTime run_time_{2};
  asio::io_context io_;
};

// Five tasks: index 1 stays unfinished, two return errors, one throws and one succeeds. Collecting
// logs the three failures in deque order with no line for the success, and keeps only the gated
// task.
TEST_F(HandOffTest, FinishedTasksAreCollectedInOrderWithOneErrorLinePerFailure) {
  base::Event running_gate;
  std::deque<CommandTaskHandle> tasks;
  tasks.push_back(task(CommandTaskResult()));
  tasks.push_back(task(CommandTaskResult(), &running_gate));
  tasks.push_back(task(ProviderError::not_implemented_error("first")));
  tasks.push_back(throwing("boom"));
  tasks.push_back(task(ProviderError::invalid_argument("second")));
  // Index 1 is skipped because its gate is not set until after the checks.
  for (std::size_t i : {0u, 2u, 3u, 4u}) wait_finished(tasks[i]);

  collect(tasks);

  EXPECT_THAT(capture_.sink().messages(Level::Error),
              ElementsAre("Command failed with error: NotImplemented: first\n",
                          "Command failed with error: task panicked with message \"boom\"\n",
                          "Command failed with error: InvalidArgument: second\n"));
  for (const auto& e : capture_.sink().entries()) EXPECT_EQ(e.target, "provider::engine::system");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_FALSE(tasks[0].is_finished());
  // Setting the gate and waiting for the task to finish keeps the coroutine from still waiting on
  // `running_gate` when that local goes out of scope.
  running_gate.set();
  wait_finished(tasks[0]);
}

// The failing task at index 0 is gated. Its error is logged only once it has finished and a later
// collect runs, not when it is merely pending.
TEST_F(HandOffTest, UnfinishedTasksKeepTheirOrderAndNothingIsLogged) {
  base::Event a_gate, b_gate;
  std::deque<CommandTaskHandle> tasks;
  tasks.push_back(task(ProviderError::not_implemented_error("a"), &a_gate));
  tasks.push_back(task(CommandTaskResult()));
  tasks.push_back(task(CommandTaskResult(), &b_gate));
  wait_finished(tasks[1]);
  // Only index 1 has finished, so this collect removes it silently and keeps indices 0 and 2 in
  // their order.
  collect(tasks);
  EXPECT_TRUE(capture_.sink().messages(Level::Error).empty());
  ASSERT_EQ(tasks.size(), 2u);
  a_gate.set();
  wait_finished(tasks[0]);
  collect(tasks);
  EXPECT_THAT(capture_.sink().messages(Level::Error),
              ElementsAre("Command failed with error: NotImplemented: a\n"));
  ASSERT_EQ(tasks.size(), 1u);
  b_gate.set();
  wait_finished(tasks[0]);
}

TEST_F(HandOffTest, SpawnedTaskGetsItsCopyOfTheSessionAndTheCommandAndIsAppended) {
  provider::worker::Worker worker;
  base::Event gate;
  // A gated, unfinished task already occupies index 0, so the new task must appear at index 1 to
  // show it was appended.
  worker.tasks.push_back(task(CommandTaskResult(), &gate));
  vornlib::ApiSession session{vornlib::ApiClient(run_time_.executor(), "http://127.0.0.1:9/api"),
                              "tok"};
  auto node = base::Uuid::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9").value();
  // The runner runs on a run-time thread while the test thread reads `got`, so both sides take
  // `m`.
  std::mutex m;
  std::optional<CommandTask> got;
  provider::worker::CommandRunner runner =
      [&](CommandTask t) -> asio::awaitable<CommandTaskResult> {
    std::lock_guard lock(m);
    got.emplace(std::move(t));
    co_return CommandTaskResult();
  };
  vornlib::messages::Command command;
  provider::worker::spawn_command_task(worker, session, node, 11, 7, "node-a", command, runner,
                                       run_time_.executor());
  ASSERT_EQ(worker.tasks.size(), 2u);
  wait_finished(worker.tasks[1]);
  std::lock_guard lock(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session.token, "tok");
  EXPECT_EQ(got->session.client.base_url(), "http://127.0.0.1:9/api");
  EXPECT_EQ(got->node_id, node);
  EXPECT_EQ(got->command_id, 11u);
  EXPECT_EQ(got->bucket_id, 7u);
  EXPECT_EQ(got->node_name, "node-a");
  EXPECT_EQ(got->command, command);
  gate.set();
  wait_finished(worker.tasks[0]);
}

// Having no `co_await` or `co_return`, this lambda is an ordinary function that throws as soon as
// it is called. `spawn_command_task` still appends a task, which finishes as a failure and is then
// logged and removed like a thrown task.
TEST_F(HandOffTest, RunnerThatThrowsBeforeItsCoroutineStartsIsAFailedJoin) {
  provider::worker::Worker worker;
  provider::worker::CommandRunner runner = [](CommandTask) -> asio::awaitable<CommandTaskResult> {
    throw std::runtime_error("eager");
  };
  vornlib::ApiSession session{vornlib::ApiClient(run_time_.executor(), "http://127.0.0.1:9"), "t"};
  provider::worker::spawn_command_task(worker, session, base::Uuid(), 1, 1, "n", {}, runner,
                                       run_time_.executor());
  wait_finished(worker.tasks[0]);
  collect(worker.tasks);
  EXPECT_THAT(capture_.sink().messages(Level::Error),
              ElementsAre("Command failed with error: task panicked with message \"eager\"\n"));
  EXPECT_TRUE(worker.tasks.empty());
}

}  // namespace
