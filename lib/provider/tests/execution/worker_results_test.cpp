// The worker with its real command task against the fake server: commands whose queue
// reply does not read, a result under way at the stop, and a stop against a server that
// never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/quoted.h"
#include "provider/execution/command_task.h"
#include "vornlib/messages/queue.h"
#include "worker_fixture.h"

namespace provider::execution::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::Reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using worker::testing::command_context;
using worker::testing::queue_reply;
using worker::testing::WorkerFixture;
using Level = base::log::Level;
using vornlib::messages::DockerCommand;
using vornlib::messages::DockerCommandResult;
using ExecResult = base::Result<DockerCommandResult, provider::ProviderError>;

constexpr const char* kResults = "/nodes/*/commands/*/result";

class WorkerResultsTest : public WorkerFixture {
 protected:
  // The doubles, with the real command task on the worker's clock; a command is carried
  // out at once.
  provider::worker::WorkerServices with_command_task(base::Clock* clock) {
    auto services = doubles();
    provider::execution::CommandTaskSettings task;
    task.clock = clock;
    task.execute = [](DockerCommand,
                      const provider::worker::CommandTask&) -> asio::awaitable<ExecResult> {
      co_return DockerCommandResult{DockerCommandResult::KillContainer{}};
    };
    services.run_command_task = provider::execution::command_runner(task);
    return services;
  }
  std::vector<std::string> errors() { return capture_.sink().messages(Level::Error); }
  std::size_t polls() const { return server_.requests("GET", "/nodes/*/commands/queue").size(); }
};

// The reader's own text for a reply that does not read.
std::string reader_text(const std::string& body) {
  auto read = vornlib::messages::CommandWithContextOptProto::from_json(body);
  EXPECT_FALSE(read) << body;
  return read ? std::string() : read.error().display();
}

// A queued command the agent cannot read gets exactly one Err result with the reader's
// text where its command_id still reads; where it does not, nothing is sent, the reply's
// first 256 bytes are logged and the session starts over. Polling goes on either way.
TEST_F(WorkerResultsTest, AQueueReplyThatDoesNotReadIsAnsweredWhereItsCommandCanBeNamed) {
  const std::string good = command_context(5);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string c = good;
    c.replace(c.find(from), from.size(), to);
    return queue_reply(c);
  };
  const std::string pad(300, 'x');
  struct Case {
    const char* name;
    std::string body;
    bool answered;
  };
  const Case cases[] = {
      {"unknown variant", with("\"StartContainer\"", "\"Reboot\""), true},
      {"wrong type of a field", with("\"bucket_id\":7", "\"bucket_id\":\"7\""), true},
      {"unknown version of the command", with("\"V027\"", "\"V028\""), true},
      {"unknown version of the reply", R"({"version":"V024","context":)" + good + "}", true},
      {"no readable command_id",
       with("\"command_id\":5", "\"command_id\":\"5\",\"pad\":\"" + pad + "\""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    capture_.sink().clear();
    route("GET", "/nodes/*/commands/queue",
          {Reply::json(200, c.body), Reply::json(200, queue_reply("null"))});
    auto worker =
        provider::worker::new_shared_worker("vorn-desktop", with_command_task(&clock_), settings());
    // Past the restart 5 s after a failed step.
    run_worker_until(worker, now_ms() + 5200);

    const std::string text = reader_text(c.body);
    auto results = server_.requests("PUT", kResults);
    if (c.answered) {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_THAT(results[0].path, HasSubstr("/commands/5/result"));
      EXPECT_EQ(results[0].body,
                R"({"version":"V023","result":{"Err":)" + test_support::json_string(text) + "}}");
      EXPECT_THAT(errors(),
                  Contains("Command 5 cannot be read, answering it with an error: " + text));
      EXPECT_THAT(errors(), Not(Contains(HasSubstr("Vorn worker error"))));
      EXPECT_GE(polls(), 3u);
    } else {
      EXPECT_THAT(results, IsEmpty());
      EXPECT_THAT(errors(), Contains("Unreadable command queue reply, first 256 bytes: " +
                                     base::quoted(c.body.substr(0, 256))));
      EXPECT_THAT(errors(), Contains(::testing::StartsWith(
                                "Vorn worker error: VornLibError(HttpError(HttpError { kind: "
                                "Decode, cause: ")));
      EXPECT_GE(polls(), 2u);  // again in the session after the restart
    }
  }
}

// A result refused once is waiting to be tried again when the stop comes: it gets its last
// try at once, the server takes it, and then the worker ends.
TEST_F(WorkerResultsTest, AStopDuringTheResultsWaitGivesItOneLastTry) {
  server_.faults("PUT", kResults).status(500);
  route("GET", "/nodes/*/commands/queue",
        {Reply::json(200, queue_reply(command_context(5))), Reply::json(200, queue_reply("null"))});
  auto worker =
      provider::worker::new_shared_worker("vorn-desktop", with_command_task(&clock_), settings());
  // The wait after the refusal is 1 s: the stop comes half-way.
  start_worker(worker, now_ms() + 500);
  reach_limit();
  ASSERT_EQ(server_.requests("PUT", kResults).size(), 1u);
  auto stopped = clock_.now();
  stop(worker);
  join_worker();
  EXPECT_EQ(clock_.now(), stopped);
  EXPECT_EQ(server_.requests("PUT", kResults).size(), 2u);
  EXPECT_EQ(server_.accepted("PUT", kResults).size(), 1u);
  EXPECT_EQ(server_.requests("POST", "/nodes/*/update-status").back().body,
            R"({"version":"V021","Offline":null})");
  EXPECT_THAT(errors(), IsEmpty());
}

// Real time, the stop bound set to 1 s: the poll, the result and the Offline report all
// hang, and the worker thread still ends within the bound (with a margin for a loaded
// machine).
TEST_F(WorkerResultsTest, AStopAgainstAServerThatNeverAnswersEndsWithinTheBound) {
  server_.faults("PUT", kResults).hang();
  route("GET", "/nodes/*/commands/queue",
        {Reply::json(200, queue_reply(command_context(5))), Reply::never()});
  route("POST", "/nodes/*/update-status", {Reply::empty(200), Reply::never()});
  auto s = settings();
  s.clock = nullptr;
  s.stop_timeout = 1s;
  auto worker = provider::worker::new_shared_worker("vorn-desktop", with_command_task(nullptr), s);
  std::thread thread(provider::worker::worker_thread_main, base::RunTime::on_calling_thread(),
                     worker);
  ASSERT_TRUE(server_.wait_for("PUT", kResults));
  ASSERT_TRUE(server_.wait_for("GET", "/nodes/*/commands/queue", 1));
  auto asked = std::chrono::steady_clock::now();
  stop(worker);
  thread.join();
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 2s);
  // The Offline report went out and was given up; the result had no second try.
  EXPECT_EQ(server_.requests("POST", "/nodes/*/update-status").size(), 2u);
  EXPECT_THAT(errors(), Contains(HasSubstr("Failed to bring node offline: ")));
  EXPECT_EQ(server_.requests("PUT", kResults).size(), 1u);
}

}  // namespace
}  // namespace provider::execution::testing
