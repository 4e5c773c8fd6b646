// The GPU test and the capability step against the real Docker Engine
// (scripts/engine-up.sh; DOCKER_HOST and TEST_IMAGE from its engine.env). The engine has
// no GPU and no network: the probe's pull fails, cleanly and without a container left.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "capabilities/gpu_probe.h"
#include "engine/client.h"
#include "json/reader.h"
#include "probe_script.h"
#include "provider/agent/services.h"
#include "provider/worker/worker.h"
#include "test_support/fake_server.h"
#include "test_support/run.h"
#include "test_support/scoped_env.h"

namespace provider::capabilities::testing {
namespace {

using base::log::Level;
using test_support::ScopedEnv;

// Each test gets a client for the engine on io_, with kUseGpuVariable given no value for the
// test's life; containers made through create are listed in made_ so TearDown can remove them even
// when a test stops early.
class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An engine test without its engine has tested nothing: it fails, as the execution's do.
    ASSERT_NE(std::getenv("DOCKER_HOST"), nullptr)
        << "DOCKER_HOST is not set: run under scripts/test.sh";
    // A fatal failure here ends SetUp and the test body is not run; it also keeps the next line
    // from building a string from a null pointer.
    ASSERT_NE(std::getenv("TEST_IMAGE"), nullptr) << "TEST_IMAGE is not set";
    image_ = std::getenv("TEST_IMAGE");
    // Both the client and the settings come back wrapped and are taken out without a check, so a
    // malformed DOCKER_HOST shows up here rather than in a test.
    docker_.emplace(
        *engine::Client::make(io_.get_executor(), *engine::Settings::from_environment()));
  }
  void TearDown() override {
    for (const auto& id : made_) {
      // With force set, the engine removes a container even while it still runs, so a test that
      // ends mid-run leaves nothing behind.
      engine::Request remove{engine::Method::Delete, "/containers/" + id};
      remove.query = {{"force", "true"}};
      // Best effort: a test may have removed its container already, and whatever is left
      // goes with the engine's folder at the end of the run.
      (void)test_support::run(io_, docker_->request(std::move(remove)));
    }
  }

  // An empty result means the count could not be read; callers assert on it before comparing
  // counts taken before and after.
  std::optional<std::size_t> container_count() { return probe_container_count(io_, *docker_); }

  // Returns the new container's id, or an empty string after a failed create; only created ids
  // reach made_, so TearDown never asks to delete an empty id.
  std::string create(const std::string& body) {
    engine::Request request{engine::Method::Post, "/containers/create"};
    request.body = body;
    auto reply = test_support::run(io_, docker_->request(std::move(request)));
    EXPECT_TRUE(reply) << reply.error().display();
    if (!reply) return "";
    std::string id = json::parse(reply->body)->find("Id")->as_string();
    made_.push_back(id);
    return id;
  }

  // Only lines from the captured log that gpu_test_lines picks out as belonging to the GPU test.
  std::vector<std::string> info_lines() { return gpu_test_lines(capture_.sink()); }

  ScopedEnv env_{kUseGpuVariable, std::nullopt};
  base::log::ScopedCapture capture_;
  boost::asio::io_context io_;
  std::optional<engine::Client> docker_;
  std::string image_;
  std::vector<std::string> made_;
};

// The pull cannot reach a registry, so no capabilities come back, the container count stays as it
// was, and the log runs from the check's first line to its failure line.
TEST_F(RealEngineTest, ProbePullFailsCleanlyAndLeavesNoContainer) {
  const auto before = container_count();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(test_support::run(io_, get_gpu_capabilities()).empty());
  EXPECT_EQ(container_count(), before);
  auto lines = info_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Checking for Nvidia runtime support");
  EXPECT_TRUE(lines.back().starts_with("Failed to check for Nvidia runtime support: "))
      << lines.back();
  // A result line would mean the probe container actually ran, which the failed pull rules out.
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("GPU test result")) << line;
}

TEST_F(RealEngineTest, ProbeRunOnTheRealEngine) {
  // The engine accepts the GPU request at creation and refuses it at the start.
  std::string refused =
      create(R"({"Image":")" + image_ +
             R"(","Cmd":["echo","GPU 0"],"HostConfig":{"DeviceRequests":[)"
             R"({"Driver":"nvidia","DeviceIDs":["all"],"Capabilities":[["gpu"]]}]}})");
  // Creation succeeded, so the refusal comes from the start, surfacing as an EngineError rather
  // than as a found or not-found result.
  auto outcome = test_support::run(io_, run_gpu_test(*docker_, refused));
  ASSERT_TRUE(std::holds_alternative<engine::EngineError>(outcome.value));
  EXPECT_NE(
      std::get<engine::EngineError>(outcome.value).message().find("could not select device driver"),
      std::string::npos)
      << std::get<engine::EngineError>(outcome.value).display();

  // Without the request the same command runs, and its "GPU" is found in the real logs.
  std::string printing = create(R"({"Image":")" + image_ + R"(","Cmd":["echo","GPU 0: x"]})");
  // "GPU 0: x" holds "GPU", so the logs count as a find.
  EXPECT_TRUE(test_support::run(io_, run_gpu_test(*docker_, printing)).found());
  std::string failing =
      create(R"({"Image":")" + image_ + R"(","Cmd":["sh","-c","echo GPU; exit 3"]})");
  auto exited = test_support::run(io_, run_gpu_test(*docker_, failing));
  // The output holds "GPU", but an exit code of 3 wins: the outcome is a WaitExitError carrying
  // that code, not a find.
  ASSERT_TRUE(std::holds_alternative<WaitExitError>(exited.value));
  EXPECT_EQ(std::get<WaitExitError>(exited.value).code, 3);
  std::string silent = create(R"({"Image":")" + image_ + R"(","Cmd":["echo","gpu"]})");
  // Lowercase "gpu" is not a find, so the match on the logs is case-sensitive.
  EXPECT_FALSE(test_support::run(io_, run_gpu_test(*docker_, silent)).found());
}

// The step runs twice with unchanged facts and only the first run posts, so the second must see
// nothing new to report.
TEST_F(RealEngineTest, StepReportsDockerWithoutGpusOncePerChange) {
  test_support::FakeServer server;
  server.on("POST", "/nodes/*/update-capabilities").reply(test_support::Reply::empty(200));
  // The NVML library path does not exist, so the collected facts hold no GPUs and the report's
  // gpus list is empty.
  auto services = provider::agent::worker_services(
      {provider::capabilities::SystemInfoSources{"/nonexistent/libnvidia-ml.so.1"}, {}, {}});
  worker::WorkerSettings settings;
  settings.server_address = server.base_url();
  auto worker = worker::new_shared_worker("vorn-desktop", services, settings);
  SystemInfo facts;
  {
    auto held = worker.lock_blocking();
    facts = held->system_info;
  }
  vornlib::ApiSession session{vornlib::ApiClient(io_.get_executor(), server.base_url()), "t"};
  worker::NodeClient client(std::move(session),
                            *base::Uuid::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"));
  const auto before = container_count();
  ASSERT_TRUE(before.has_value());
  for (int i = 0; i < 2; ++i) {
    auto result = test_support::run(
        io_, services.update_capabilities_step(std::move(client), worker::LastRunTable{}, worker));
    ASSERT_TRUE(result) << result.error().display();
    // The step hands the client back inside its Run state; it is moved out for the next pass.
    client = std::move(std::get<worker::Run>(result->state).client);
  }
  EXPECT_EQ(container_count(), before);
  auto sent = server.requests("POST", "/nodes/*/update-capabilities");
  ASSERT_EQ(sent.size(), 1u);
  vornlib::messages::DockerCapabilities docker;
  docker.cpu = {facts.cpu.vendor, facts.cpu.brand,
                static_cast<std::uint32_t>(facts.cpu.physical_core_count.value_or(0))};
  EXPECT_EQ(sent[0].body, (vornlib::messages::NodeCapabilitiesProto{
                               vornlib::messages::NodeCapabilities{docker, "0.28.0"}})
                              .to_json());
  EXPECT_NE(sent[0].body.find(R"("gpus":[])"), std::string::npos);
  client.status = vornlib::messages::NodeStatus::Offline;
}

}  // namespace
}  // namespace provider::capabilities::testing
