// The command task against the fake server: one result per command in every outcome,
// the heartbeat's rhythm on a virtual clock, the result's retries, and the task waiting
// for its heartbeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/run_time.h"
#include "task_fixture.h"

namespace provider::engine::system::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::Reply;
using vornlib::messages::DockerCommand;
using vornlib::messages::DockerCommandResult;
using ExecResult = base::Result<DockerCommandResult, ProviderError>;

DockerCommand list_command() { return DockerCommand{DockerCommand::ListContainers{true}}; }

using CommandTaskTest = TaskFixture;

// The worker's contract: the task body is a CommandRunner as it stands.
[[maybe_unused]] const CommandRunner kRunner = run_command_task;

struct OutcomeCase {
  const char* name;
  std::function<ExecResult()> outcome;  // throws for the throwing case
  const char* body;
};

// Whatever the executor does, exactly one result goes out, and the task succeeds once it
// was taken.
TEST_F(CommandTaskTest, ExactlyOneResultForEveryOutcome) {
  const std::vector<OutcomeCase> cases = {
      {"success",
       [] { return ExecResult(DockerCommandResult{DockerCommandResult::ListContainers{}}); },
       R"({"version":"V023","result":{"Ok":{"Docker":{"type":"ListContainers","containers":[]}}}})"},
      {"error", [] { return ExecResult(ProviderError::invalid_argument("bad thing")); },
       R"({"version":"V023","result":{"Err":"InvalidArgument: bad thing"}})"},
      {"throw", []() -> ExecResult { throw std::runtime_error("the executor broke"); },
       R"({"version":"V023","result":{"Err":"JobExecutionError: the executor broke"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto settings = quick();
    settings.execute = [&](DockerCommand, const CommandTask&) -> asio::awaitable<ExecResult> {
      co_return c.outcome();
    };
    auto outcome = run_task(task(list_command()), settings);
    EXPECT_TRUE(outcome) << outcome.error().display();
    auto sent = results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
    // The first beat goes out without a pause, so even a quick command has one.
    EXPECT_GE(heartbeats().size(), 1u);
  }
  auto infos = log->messages(base::log::Level::Info);
  EXPECT_THAT(infos,
              ::testing::Contains("Task failed with error: JobExecutionError: the executor broke"));
  EXPECT_THAT(infos, ::testing::Contains("Stopping task"));
  EXPECT_THAT(infos, ::testing::Contains("Creating keep alive task"));
  EXPECT_THAT(infos, ::testing::Contains(::testing::StartsWith("Running command 41:\nDocker(")));
  EXPECT_THAT(infos, ::testing::Contains(::testing::StartsWith("Submitting result: Err(")));
}

// A submission lost in transport or refused with a 5xx is tried twice more; a 4xx or a
// third failure ends the task with the error, and nothing is sent after it.
TEST_F(CommandTaskTest, ResultSubmissionRetriesTransportErrorsAndServerFailuresOnly) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t puts;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"503 then 200", {Reply::empty(503), Reply::empty(200)}, 2, true},
      {"500, 500, then 200", {Reply::empty(500), Reply::empty(500), Reply::empty(200)}, 3, true},
      {"three times 502", {Reply::empty(502)}, 3, false},
      {"404 is final", {Reply::empty(404), Reply::empty(200)}, 1, false},
      {"400 is final", {Reply::empty(400), Reply::empty(200)}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto route = server.on("PUT", command_path("result"));
    route.reply(c.replies.front());
    for (std::size_t i = 1; i < c.replies.size(); ++i) route.then(c.replies[i]);
    auto settings = quick();
    settings.execute = [](DockerCommand, const CommandTask&) -> asio::awaitable<ExecResult> {
      co_return DockerCommandResult{DockerCommandResult::KillContainer{}};
    };
    auto outcome = run_task(task(list_command()), settings);
    EXPECT_EQ(results().size(), c.puts);
    EXPECT_EQ(bool(outcome), c.ok);
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind(), ProviderError::Kind::VornLibError);
    }
    for (const auto& r : results()) {
      EXPECT_EQ(r.body,
                R"({"version":"V023","result":{"Ok":{"Docker":{"type":"KillContainer"}}}})");
    }
  }
}

// A server that cannot be reached: three attempts, then the transport error.
TEST_F(CommandTaskTest, ResultLostInTransportIsTriedThreeTimes) {
  auto t = task(list_command());
  // The discard port: nothing listens there on loopback.
  t.session = {vornlib::ApiClient(run_time.executor(), "http://127.0.0.1:9/api/v0"), "token-1"};
  auto settings = quick();
  settings.execute = [](DockerCommand, const CommandTask&) -> asio::awaitable<ExecResult> {
    co_return DockerCommandResult{DockerCommandResult::KillContainer{}};
  };
  auto outcome = run_task(std::move(t), settings);
  ASSERT_FALSE(outcome);
  ASSERT_EQ(outcome.error().kind(), ProviderError::Kind::VornLibError);
  EXPECT_EQ(outcome.error().get_if<vornlib::VornLibError>()->kind(),
            vornlib::VornLibError::Kind::HttpError);
  auto warnings = log->messages(base::log::Level::Warn);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& m) {
                            return m.rfind("Failed to submit result, trying again: ", 0) == 0;
                          }),
            2);
}

// The executor is held until the test lets it go, so that time only moves when the test
// moves it.
class HeldCommand {
 public:
  Execute execute() {
    return [this](DockerCommand, const CommandTask&) -> asio::awaitable<ExecResult> {
      co_await release_.wait();
      co_return DockerCommandResult{DockerCommandResult::RemoveContainer{}};
    };
  }
  void release() { release_.set(); }

 private:
  base::Event release_;
};

// Beats every 0.5 s, 2 s after a failed one, while the executor runs; the task ends only
// once the heartbeat has noticed the cleared flag after its pause.
TEST_F(CommandTaskTest, HeartbeatRhythmAndTheTaskWaitsForTheHeartbeat) {
  server.on("PUT", command_path("heartbeat"))
      .reply(Reply::empty(200))
      .then(Reply::empty(500))
      .then(Reply::empty(200));
  HeldCommand held;
  CommandTaskSettings settings;  // the production timings, on the virtual clock
  settings.clock = &clock;
  settings.execute = held.execute();
  auto handle =
      base::spawn(run_time.executor(), run_command_task_with(task(list_command()), settings));

  // Beat 1 (200), at once: then a pause of 0.5 s.
  ASSERT_TRUE(server.wait_for("PUT", command_path("heartbeat"), 0));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(*clock.next_deadline() - clock.now(), 500ms);
  clock.advance(499ms);
  EXPECT_EQ(heartbeats().size(), 1u);
  clock.advance(1ms);
  // Beat 2 (500): logged, then a pause of 2 s.
  ASSERT_TRUE(server.wait_for("PUT", command_path("heartbeat"), 1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(*clock.next_deadline() - clock.now(), 2s);
  EXPECT_THAT(log->messages(base::log::Level::Error),
              ::testing::Contains(::testing::StartsWith("Error sending heartbeat: ")));
  clock.advance(2s);
  // Beat 3 (200) and its pause of 0.5 s.
  ASSERT_TRUE(server.wait_for("PUT", command_path("heartbeat"), 2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(*clock.next_deadline() - clock.now(), 500ms);
  EXPECT_TRUE(results().empty());

  // The command ends: its result goes out while the heartbeat is still pausing, and the
  // task waits for that pause to end.
  held.release();
  ASSERT_TRUE(server.wait_for("PUT", command_path("result"), 0));
  // The heartbeat runs on a strand beside the task's, so once the task has logged this
  // it has also cleared the flag before the heartbeat can wake.
  ASSERT_TRUE(wait_for_log("Stopping task"));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(500ms);
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
  EXPECT_EQ(heartbeats().size(), 3u);  // none after the flag was cleared
  EXPECT_EQ(results().size(), 1u);
}

// A task cancelled while its command runs ends as cancelled and sends no result: the
// catch that turns a throwing command into a result lets cancellation through.
TEST_F(CommandTaskTest, CancelledTaskSendsNoResult) {
  HeldCommand held;
  CommandTaskSettings settings;
  settings.clock = &clock;
  settings.execute = held.execute();
  auto handle =
      base::spawn(run_time.executor(), run_command_task_with(task(list_command()), settings));
  ASSERT_TRUE(server.wait_for("PUT", command_path("heartbeat"), 0));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  handle.abort();
  auto joined = handle.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(results().empty());
}

// The result's retries wait 1 s, then 2 s.
TEST_F(CommandTaskTest, ResultRetriesWaitOneThenTwoSeconds) {
  server.on("PUT", command_path("result"))
      .reply(Reply::empty(503))
      .then(Reply::empty(503))
      .then(Reply::empty(200));
  CommandTaskSettings settings;
  settings.clock = &clock;
  settings.heartbeat_interval = 1h;  // one beat, then a pause far away
  settings.execute = [](DockerCommand, const CommandTask&) -> asio::awaitable<ExecResult> {
    co_return DockerCommandResult{DockerCommandResult::PullImage{}};
  };
  auto handle =
      base::spawn(run_time.executor(), run_command_task_with(task(list_command()), settings));
  ASSERT_TRUE(server.wait_for("PUT", command_path("result"), 0));
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the heartbeat's pause and the retry's
  clock.advance(999ms);
  EXPECT_EQ(results().size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(server.wait_for("PUT", command_path("result"), 1));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(1999ms);
  EXPECT_EQ(results().size(), 2u);
  clock.advance(1ms);
  ASSERT_TRUE(server.wait_for("PUT", command_path("result"), 2));
  ASSERT_TRUE(wait_for_log("Stopping task"));
  EXPECT_EQ(clock.sleepers(), 1u);  // only the heartbeat's pause is left
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1h);
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined) << joined->error().display();
  EXPECT_EQ(results().size(), 3u);
}

}  // namespace
}  // namespace provider::engine::system::testing
