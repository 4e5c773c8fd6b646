// The engine's response-head bound on a container start, against a fake engine whose
// start answers, and whose container stops, when the test says, with the bound measured
// on a virtual clock: the bound ends a start whose answer does not come, and never the
// wait for a container that runs far longer than it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_engine_fixture.h"

namespace provider::execution::testing {
namespace {

using test_support::EngineReply;
using vornlib::messages::DockerCommand;

constexpr auto kBound = std::chrono::seconds(6);
// Real time that only a broken test waits out.
constexpr auto kPatience = std::chrono::seconds(60);

class HeadBoundTest : public FakeEngineTaskFixture {
 protected:
  HeadBoundTest() : FakeEngineTaskFixture("vorn-head-bound") {}
  void SetUp() override {
    FakeEngineTaskFixture::SetUp();
    fake.on("GET", "/containers/c1/json",
            EngineReply::json(200, R"({"Id":"c1","Config":{"AttachStdin":false,)"
                                   R"("AttachStdout":false,"AttachStderr":false,"Tty":false}})"));
    // The engine takes the connection over; nothing is attached, so nothing flows.
    fake.on("POST", "/containers/c1/attach", EngineReply::empty(200));
    fake.on("POST", "/containers/c1/start", [gate = start_answers](const auto&) {
      gate->wait();
      return EngineReply::empty(204);
    });
    // The head at once, the record when the container stops.
    fake.on("POST", "/containers/c1/wait", [gate = container_stops](const auto&) {
      auto reply = EngineReply::chunked_reply(200, {});
      reply.more = [gate, sent = false]() mutable -> std::optional<std::string> {
        if (sent || !gate->wait()) return std::nullopt;
        sent = true;
        return std::string(R"({"StatusCode":0,"Error":null})") + "\n";
      };
      return reply;
    });
  }
  void TearDown() override {
    start_answers->open();
    container_stops->open();
    FakeEngineTaskFixture::TearDown();
  }

  CommandTaskSettings settings() {
    auto s = FakeEngineTaskFixture::settings();
    s.engine.client->request_timeout = kBound;
    s.engine.client->clock = &engine_clock;
    return s;
  }
  base::JoinHandle<worker::CommandTaskResult> start_task() {
    auto t = task(DockerCommand{DockerCommand::StartContainer{"c1", false}});
    return base::spawn(run_time.executor(), run_command_task_with(std::move(t), settings()));
  }
  // Until the engine client waits on no bound: every request's head has come.
  bool heads_all_came() const {
    return engine_clock.wait_for_sleepers_at_most(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  }

  // The engine's bound runs on a clock of its own, so that only the test moves it.
  base::VirtualClock engine_clock;
  // Shared with the engine's handlers, which may still wait at them after this test object
  // has gone: the fixture's engine, which joins the threads that run them, goes last.
  std::shared_ptr<Gate> start_answers = std::make_shared<Gate>();
  std::shared_ptr<Gate> container_stops = std::make_shared<Gate>();
};

TEST_F(HeadBoundTest, AContainerThatRunsFarLongerThanTheBoundIsWaitedFor) {
  auto handle = start_task();
  ASSERT_TRUE(fake.wait_for("POST", "/containers/c1/start"));
  start_answers->open();
  ASSERT_TRUE(fake.wait_for("POST", "/containers/c1/wait"));
  ASSERT_TRUE(heads_all_came());
  // Ten bounds go by while the container runs.
  engine_clock.advance(10 * kBound);
  container_stops->open();
  ASSERT_TRUE(handle.join_blocking());

  auto r = result_of();
  const auto* docker = r.find("Ok") ? r.find("Ok")->find("Docker") : nullptr;
  ASSERT_NE(docker, nullptr) << sent_result();
  EXPECT_EQ(docker->find("exit_code")->number_as_double(), 0);
  // Nothing is attached, so no attach is asked for (an engine may refuse it).
  EXPECT_THAT(fake.request_lines(),
              ::testing::ElementsAre("GET /containers/c1/json", "POST /containers/c1/start",
                                     "POST /containers/c1/wait"));
}

TEST_F(HeadBoundTest, AStartThatDoesNotAnswerWithinTheBoundFails) {
  auto handle = start_task();
  ASSERT_TRUE(fake.wait_for("POST", "/containers/c1/start"));
  ASSERT_TRUE(engine_clock.wait_for_sleepers(1));
  engine_clock.advance(kBound);
  ASSERT_TRUE(handle.join_blocking());
  start_answers->open();

  auto r = result_of();
  ASSERT_NE(r.find("Err"), nullptr) << sent_result();
  EXPECT_EQ(r.find("Err")->as_string(),
            "Timeout error: no reply from the Docker Engine within 6 s");
  EXPECT_TRUE(fake.requests("POST", "/containers/c1/wait").empty());
}

}  // namespace
}  // namespace provider::execution::testing
