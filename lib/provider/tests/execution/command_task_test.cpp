// The command task against the fake server: one result per command in every outcome,
// the heartbeat's rhythm on a virtual clock, the result's retries, and the task waiting
// for its heartbeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/run_time.h"
#include "provider/worker/worker.h"
#include "task_fixture.h"

namespace provider::execution::testing {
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
[[maybe_unused]] const worker::CommandRunner kRunner = run_command_task;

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
    settings.execute = [&](DockerCommand,
                           const worker::CommandTask&) -> asio::awaitable<ExecResult> {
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

// A submission refused with a 5xx is tried again until it is taken; a 4xx ends the task
// with the error at once, and nothing is sent after it.
TEST_F(CommandTaskTest, ResultSubmissionRetriesServerFailuresAndEndsAtA4xx) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t puts;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"503 then 200", {Reply::empty(503), Reply::empty(200)}, 2, true},
      {"six times 502, then 200",
       {Reply::empty(502), Reply::empty(502), Reply::empty(502), Reply::empty(502),
        Reply::empty(502), Reply::empty(502), Reply::empty(200)},
       7,
       true},
      {"404 is final", {Reply::empty(404), Reply::empty(200)}, 1, false},
      {"400 is final", {Reply::empty(400), Reply::empty(200)}, 1, false},
      {"500, then 409 is final",
       {Reply::empty(500), Reply::empty(409), Reply::empty(200)},
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    auto route = server.on("PUT", command_path("result"));
    route.reply(c.replies.front());
    for (std::size_t i = 1; i < c.replies.size(); ++i) route.then(c.replies[i]);
    auto settings = quick();
    settings.execute = [](DockerCommand,
                          const worker::CommandTask&) -> asio::awaitable<ExecResult> {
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

// The executor is held until the test lets it go, so that time only moves when the test
// moves it.
class HeldCommand {
 public:
  Execute execute() {
    return [this](DockerCommand, const worker::CommandTask&) -> asio::awaitable<ExecResult> {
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
  settings.execute = [](DockerCommand, const worker::CommandTask&) -> asio::awaitable<ExecResult> {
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

// The task on virtual time, with the production timings unless a test changes them.
class DeliveryOnVirtualTime : public CommandTaskTest {
 protected:
  struct Driven {
    worker::CommandTaskResult outcome;
    // The virtual instants (ms from the start) at which result tries reached the server.
    std::vector<long long> tries_ms;
  };

  CommandTaskSettings virtual_settings() {
    CommandTaskSettings settings;
    settings.clock = &clock;
    settings.execute = held.execute();
    return settings;
  }

  base::JoinHandle<worker::CommandTaskResult> start(worker::CommandTask t,
                                                    CommandTaskSettings settings) {
    start_time = clock.now();
    auto handle =
        base::spawn(run_time.executor(), run_command_task_with(std::move(t), std::move(settings)));
    // The first beat has gone out and the command is held.
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    return handle;
  }

  long long now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start_time).count();
  }

  // Moves time to the next deadline whenever nothing is in flight: the heartbeat's pause
  // and the result's wait both asleep, or only the pause once the result is settled.
  // `on_step` sees each instant before time moves on. Ends when the task has ended or
  // `until` holds.
  Driven drive(base::JoinHandle<worker::CommandTaskResult>& handle,
               const std::function<void()>& on_step = {}, const std::function<bool()>& until = {}) {
    Driven driven;
    std::size_t seen = 0;
    for (;;) {
      if (handle.is_finished()) break;
      bool both = clock.wait_for_sleepers(2, 20ms);
      bool settled = false;
      for (const auto& m : log->messages()) settled = settled || m == "Stopping task";
      for (auto sent = results().size(); seen < sent; ++seen) driven.tries_ms.push_back(now_ms());
      if (until && until()) return driven;
      if (!both && !(settled && clock.sleepers() == 1)) continue;
      if (on_step) on_step();
      auto next = clock.next_deadline();
      if (next) clock.advance(*next - clock.now());
    }
    for (auto sent = results().size(); seen < sent; ++seen) driven.tries_ms.push_back(now_ms());
    auto joined = handle.join_blocking();
    EXPECT_TRUE(joined) << joined.error().display();
    if (joined) driven.outcome = std::move(*joined);
    return driven;
  }

  std::size_t retries_logged() const {
    auto warnings = log->messages(base::log::Level::Warn);
    return std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
      return m.rfind("Failed to submit result, trying again: ", 0) == 0;
    });
  }

  HeldCommand held;
  base::Clock::SteadyTime start_time;
};

// Seven 500 answers: the waits double from 1 s and stop growing at 30 s, the heartbeat
// beats every 0.5 s all the while, and the server takes exactly one result.
TEST_F(DeliveryOnVirtualTime, ServerFailuresAreTriedAgainWithWaitsDoublingUpToThirtySeconds) {
  server.faults("PUT", command_path("result")).status(500, 7);
  auto handle = start(task(list_command()), virtual_settings());
  held.release();
  auto driven = drive(handle);
  EXPECT_TRUE(driven.outcome) << driven.outcome.error().display();
  EXPECT_THAT(driven.tries_ms,
              ::testing::ElementsAre(0, 1000, 3000, 7000, 15000, 31000, 61000, 91000));
  ASSERT_EQ(server.accepted("PUT", command_path("result")).size(), 1u);
  EXPECT_EQ(server.accepted("PUT", command_path("result"))[0].body,
            R"({"version":"V023","result":{"Ok":{"Docker":{"type":"RemoveContainer"}}}})");
  // A beat at 0 ms and every 500 ms until the result was taken at 91 s.
  EXPECT_GE(heartbeats().size(), 182u);
  EXPECT_EQ(retries_logged(), 7u);
}

// Tries that took effect but whose answers were lost: they are repeated (the transport
// may repeat the first at once on a fresh connection, the delivery the rest after its
// waits), and the server is left with the one result body, taken once.
TEST_F(DeliveryOnVirtualTime, TriesThatWentOutWithoutAnAnswerAreRepeated) {
  server.faults("PUT", command_path("result")).close_after_body(2);
  auto handle = start(task(list_command()), virtual_settings());
  held.release();
  auto driven = drive(handle);
  EXPECT_TRUE(driven.outcome) << driven.outcome.error().display();
  ASSERT_EQ(driven.tries_ms.size(), 3u);
  EXPECT_GE(driven.tries_ms.back(), 1000);
  auto all = results();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].fault, "closed after body");
  EXPECT_EQ(all[1].fault, "closed after body");
  EXPECT_EQ(all[0].body, all[2].body);
  EXPECT_EQ(all[1].body, all[2].body);
  EXPECT_EQ(server.accepted("PUT", command_path("result")).size(), 1u);
}

// The server is down when the result is ready and back after the third try: the fourth
// is taken.
TEST_F(DeliveryOnVirtualTime, AServerDownDuringTheSubmissionGetsTheResultOnceItIsBack) {
  auto handle = start(task(list_command()), virtual_settings());
  server.go_down();
  held.release();
  bool back = false;
  auto driven = drive(handle, [&] {
    if (!back && now_ms() >= 3000 && retries_logged() == 3) {
      server.come_back();
      back = true;
    }
  });
  EXPECT_TRUE(back);
  EXPECT_TRUE(driven.outcome) << driven.outcome.error().display();
  EXPECT_THAT(driven.tries_ms, ::testing::ElementsAre(7000));
  EXPECT_EQ(server.accepted("PUT", command_path("result")).size(), 1u);
  EXPECT_EQ(retries_logged(), 3u);
}

// No try begins later than the give-up bound after the first: the last one falls on the
// bound, and its error is the task's.
TEST_F(DeliveryOnVirtualTime, TheGiveUpBoundEndsTheDelivery) {
  struct Case {
    const char* name;
    bool reachable;
  };
  for (const Case& c : {Case{"500 every time", true}, Case{"nothing listens", false}}) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.faults("PUT", command_path("result")).status(500, 100);
    auto t = task(list_command());
    if (!c.reachable) {
      // The discard port: nothing listens there on loopback.
      t.session = {vornlib::ApiClient(run_time.executor(), "http://127.0.0.1:9/api/v0"), "token-1"};
    }
    auto settings = virtual_settings();
    settings.result_delivery.give_up_after = 10s;
    held.release();
    log->clear();
    auto handle = start(std::move(t), settings);
    auto driven = drive(handle);
    ASSERT_FALSE(driven.outcome);
    const ProviderError error = driven.outcome.error();
    const auto* lib = error.get_if<vornlib::VornLibError>();
    ASSERT_NE(lib, nullptr);
    if (c.reachable) {
      ASSERT_NE(lib->server_error(), nullptr) << lib->display();
      EXPECT_EQ(lib->server_error()->status_code, 500);
      EXPECT_THAT(driven.tries_ms, ::testing::ElementsAre(0, 1000, 3000, 7000, 10000));
    } else {
      EXPECT_NE(lib->http_error(), nullptr);
    }
    // Four waits, after the tries at 0, 1, 3 and 7 s; the last try comes at 10 s.
    EXPECT_EQ(retries_logged(), 4u);
  }
}

// A stop during a wait: one last try at once, without waiting out the rest; its outcome
// is the task's, and the heartbeat ends with the stop.
TEST_F(DeliveryOnVirtualTime, AStopDuringTheWaitGivesOneLastTryAtOnce) {
  struct Case {
    const char* name;
    std::size_t failures;
    bool ok;
  };
  for (const Case& c : {Case{"taken", 2, true}, Case{"refused again", 3, false}}) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.faults("PUT", command_path("result")).status(503, c.failures);
    auto t = task(list_command());
    auto stop = std::make_shared<base::StopSignal>(clock, 5s);
    t.stop = stop;
    held.release();
    log->clear();
    auto handle = start(std::move(t), virtual_settings());
    // Tries at 0 and 1 s; then a wait of 2 s, half of which passes.
    drive(handle, {}, [&] { return results().size() == 2 && now_ms() >= 1500; });
    ASSERT_EQ(now_ms(), 1500);
    stop->request();
    auto joined = handle.join_blocking();
    ASSERT_TRUE(joined);
    EXPECT_EQ(bool(*joined), c.ok);
    EXPECT_EQ(now_ms(), 1500);  // no time passed: neither the wait nor the heartbeat's pause
    EXPECT_EQ(results().size(), 3u);
    EXPECT_EQ(server.accepted("PUT", command_path("result")).size(), c.ok ? 1u : 0u);
  }
}

// A last try that gets no answer ends when the stop bound runs out, as timed out; no try
// follows it.
TEST_F(DeliveryOnVirtualTime, ATryWithoutAnswerEndsWithTheStopBound) {
  server.faults("PUT", command_path("result")).hang();
  auto t = task(list_command());
  auto stop = std::make_shared<base::StopSignal>(clock, 5s);
  t.stop = stop;
  auto handle = start(std::move(t), virtual_settings());
  held.release();
  ASSERT_TRUE(server.wait_for("PUT", command_path("result")));
  stop->request();
  // Only the bound sleeps now: the heartbeat has ended.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4999ms);
  EXPECT_FALSE(handle.is_finished());
  clock.advance(1ms);
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_THAT(joined->error().display(), ::testing::HasSubstr("operation timed out"));
  EXPECT_EQ(results().size(), 1u);
}

// A command that did not read is answered with the reader's text, through the same
// delivery.
TEST_F(DeliveryOnVirtualTime, AnUnreadableCommandIsAnsweredWithItsErrorText) {
  server.faults("PUT", command_path("result")).status(500);
  auto t = task(list_command());
  t.command = {};
  t.unreadable = "unknown variant `Shutdown`";
  auto settings = virtual_settings();
  settings.execute = [](DockerCommand, const worker::CommandTask&) -> asio::awaitable<ExecResult> {
    ADD_FAILURE() << "an unreadable command is not carried out";
    co_return DockerCommandResult{DockerCommandResult::RemoveContainer{}};
  };
  auto handle = start(std::move(t), settings);
  auto driven = drive(handle);
  EXPECT_TRUE(driven.outcome) << driven.outcome.error().display();
  EXPECT_THAT(driven.tries_ms, ::testing::ElementsAre(0, 1000));
  auto taken = server.accepted("PUT", command_path("result"));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].body, R"({"version":"V023","result":{"Err":"unknown variant `Shutdown`"}})");
  EXPECT_GE(heartbeats().size(), 1u);
}

}  // namespace
}  // namespace provider::execution::testing
