// The capability report and the UpdateCapabilities step, against the fake engine and
// the fake server: the report's content with and without Docker and GPUs, sent only when
// it changed and stored only once accepted, the clean-up after it, and no lock held.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/log.h"
#include "capabilities/gpu_probe.h"
#include "capabilities/node_report.h"
#include "probe_script.h"
#include "provider/agent/services.h"
#include "provider/capabilities/report.h"
#include "provider/worker/worker.h"
#include "test_support/fake_server.h"
#include "test_support/run.h"
#include "test_support/scoped_env.h"

namespace provider::capabilities::testing {
namespace {

using base::log::Level;
using test_support::FakeEngine;
using test_support::FakeServer;
using test_support::Reply;
using test_support::ScopedEnv;
using vornlib::messages::CPUCapabilities;
using vornlib::messages::DockerCapabilities;
using vornlib::messages::GPUCapabilities;
using vornlib::messages::MemoryCapabilities;
using vornlib::messages::NodeCapabilities;
using vornlib::messages::NodeCapabilitiesProto;
using worker::NodeClient;
using namespace std::chrono_literals;

// Runs update_capabilities_step and update_capabilities against a FakeServer that accepts
// capability reports and a FakeEngine whose probe finds no GPU, with the worker's system facts
// swapped in through use_facts. A step reads engine info and runs the GPU probe unless it is
// switched off. It merges the probe result with the collected CPU, GPU and memory facts through
// fill_from_facts. It posts the report only when it differs from the one stored on the NodeClient,
// and only after an accepted report does it call the injected clean-up. The cleanup lambda counts
// its calls and notes how many reports had arrived, which is how the order is checked.
constexpr const char* kNodeId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
// The node id appears verbatim in the path of each report.
constexpr const char* kReportPath =
    "/nodes/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/update-capabilities";

// CPU and memory facts are fixed and only the GPU list varies; nullopt means no list was
// collected, unlike an empty list.
SystemInfo facts(std::optional<std::vector<std::optional<GPUInfo>>> gpus) {
  SystemInfo info;
  info.cpu = CPUInfo{"Intel", "Intel(R) Xeon(R) CPU @ 2.20GHz", 8};
  info.gpus = std::move(gpus);
  info.memory = MemoryInfo{34359738368ull, 2147483648ull};
  return info;
}

// kTwoGpuCaps below holds the same two GPUs in capability form and in the same order, as a
// positive report must carry them.
const std::vector<std::optional<GPUInfo>> kTwoGpus = {
    GPUInfo{"NVidia", "NVIDIA A100", 42949672960ull, CudaComputeCapability{8, 0}},
    GPUInfo{"NVidia", "NVIDIA T4", 16106127360ull, CudaComputeCapability{7, 5}}};

const CPUCapabilities kCpu{"Intel", "Intel(R) Xeon(R) CPU @ 2.20GHz", 8};
const MemoryCapabilities kMemory{34359738368ull, 2147483648ull};
const std::vector<GPUCapabilities> kTwoGpuCaps = {{"NVidia", "NVIDIA A100", 42949672960ull, {8, 0}},
                                                  {"NVidia", "NVIDIA T4", 16106127360ull, {7, 5}}};

// Whether another thread can lock the record now (a tray click, say): never waited
// for beyond a few seconds.
bool lockable(const worker::SharedWorker& worker) {
  // The promise is shared with a detached thread, so a lock that is never granted leaves a blocked
  // thread behind instead of hanging the test; the result is false after five seconds.
  auto done = std::make_shared<std::promise<void>>();
  auto taken = done->get_future();
  std::thread([worker, done] {
    auto held = worker.lock_blocking();
    done->set_value();
  }).detach();
  return taken.wait_for(5s) == std::future_status::ready;
}

class StepTest : public ::testing::Test {
 protected:
  // Reports are accepted with 200 and the probe prints no GPU until a test scripts otherwise.
  StepTest() {
    server_.on("POST", "/nodes/*/update-capabilities").reply(Reply::empty(200));
    script_no_gpu_probe(engine_);
  }

  // A fresh shared worker with the given facts and the fake server's address; the default worker_
  // has neither.
  void use_facts(SystemInfo info) {
    worker::WorkerServices services = worker::default_worker_services();
    services.collect_system_info = [info] { return info; };
    worker::WorkerSettings settings;
    settings.server_address = server_.base_url();
    worker_ = worker::new_shared_worker("vorn-desktop", std::move(services), std::move(settings));
  }

  // false points at a socket that does not exist, which the step treats as Docker not running.
  execution::ExecutionSettings engine_settings(bool running = true) const {
    execution::ExecutionSettings s;
    s.client = engine::Settings{};
    s.client->socket_path = running ? engine_.socket_path() : "/nonexistent/vorn/docker.sock";
    return s;
  }

  // A new client has no stored capabilities, so its first report is always sent, with this bearer
  // token and node id.
  NodeClient new_client() {
    vornlib::ApiSession session{vornlib::ApiClient(io_.get_executor(), server_.base_url()),
                                "token-1"};
    return NodeClient(std::move(session), *base::Uuid::parse(kNodeId));
  }

  // It also checks that the step passes on its own engine settings, and it fails with a
  // connection-refused engine error when cleanup_fails_ is set.
  CleanupFinishedContainers cleanup() {
    return [this](const execution::ExecutionSettings& settings,
                  const base::Clock&) -> boost::asio::awaitable<base::Result<void, ProviderError>> {
      ++cleanups_;
      reports_at_cleanup_ = server_.requests("POST", "/nodes/*/update-capabilities").size();
      EXPECT_EQ(settings.client->socket_path, engine_.socket_path());
      if (cleanup_fails_) {
        co_return ProviderError(engine::EngineError::connect(
            settings.client->socket_path, std::make_error_code(std::errc::connection_refused)));
      }
      co_return base::Result<void, ProviderError>{};
    };
  }

  // One step; on success the client comes back (offline, so that its drop stays quiet).
  base::Result<NodeClient, ProviderError> step(NodeClient client, bool engine_running = true) {
    // A successful step must return the Run state, due now or earlier; an error is passed back
    // unchanged.
    auto result = test_support::run(
        io_, update_capabilities_step(std::move(client), worker_, engine_settings(engine_running),
                                      cleanup()));
    if (!result) return result.error();
    auto* run = std::get_if<worker::Run>(&result->state);
    EXPECT_NE(run, nullptr);
    EXPECT_LE(result->due, base::real_clock().now());
    return std::move(run->client);
  }

  std::vector<std::string> reports() const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.requests("POST", "/nodes/*/update-capabilities")) {
      bodies.push_back(r.body);
    }
    return bodies;
  }

  std::vector<std::string> lines(Level level, std::string_view target) {
    return lines_of(capture_.sink(), level, target);
  }

  // The JSON the server should receive for a given Docker part, with the version fixed at 0.28.0.
  static std::string body_of(std::optional<DockerCapabilities> docker) {
    return NodeCapabilitiesProto{NodeCapabilities{std::move(docker), "0.28.0"}}.to_json();
  }

  ScopedEnv env_{kUseGpuVariable, std::nullopt};
  base::log::ScopedCapture capture_;
  boost::asio::io_context io_;
  FakeServer server_;
  FakeEngine engine_;
  worker::SharedWorker worker_ =
      worker::new_shared_worker("vorn-desktop", worker::default_worker_services(), {});
  // Written by the clean-up lambda; tests that reuse the fixture across cases reset cleanups_.
  int cleanups_ = 0;
  std::size_t reports_at_cleanup_ = 0;
  bool cleanup_fails_ = false;
};

// An empty probe result leaves GPUs and memory empty whatever the facts. A positive one replaces
// the placeholder with the collected GPUs, keeps it when no list was collected, and reports
// memory. Absent or partial entries become NVidia entries with an empty brand, zero memory and
// capability 0.0, and a missing core count becomes 0.
TEST(FillFromFacts, WhatTheGpuTestDecides) {
  const std::vector<GPUCapabilities> placeholder = {GPUCapabilities{}};
  struct Case {
    const char* name;
    std::vector<GPUCapabilities> test;
    std::optional<std::vector<std::optional<GPUInfo>>> gpus;
    std::optional<std::uint64_t> cores;
    DockerCapabilities expected;
  };
  const Case cases[] = {
      {"no GPU support", {}, kTwoGpus, 8, {kCpu, {}, {}}},
      {"GPU support, two GPUs", placeholder, kTwoGpus, 8, {kCpu, kTwoGpuCaps, kMemory}},
      {"GPU support, an empty list",
       placeholder,
       std::vector<std::optional<GPUInfo>>{},
       8,
       {kCpu, {}, kMemory}},
      {"GPU support, no list", placeholder, std::nullopt, 8, {kCpu, placeholder, kMemory}},
      {"an absent entry and one with only a brand",
       placeholder,
       std::vector<std::optional<GPUInfo>>{std::nullopt,
                                           GPUInfo{std::nullopt, "T4", std::nullopt, std::nullopt}},
       8,
       {kCpu, {{"NVidia", "", 0, {0, 0}}, {"NVidia", "T4", 0, {0, 0}}}, kMemory}},
      {"no core count", {}, std::nullopt, std::nullopt, {{kCpu.vendor, kCpu.brand, 0}, {}, {}}},
  };
  for (const auto& c : cases) {
    NodeCapabilities report{DockerCapabilities{{}, c.test, {}}, "0.28.0"};
    auto info = facts(c.gpus);
    info.cpu.physical_core_count = c.cores;
    fill_from_facts(report, info.cpu, info.gpus, info.memory);
    EXPECT_EQ(report.docker, c.expected) << c.name;
  }
  // With no Docker part there is nothing to fill, so the facts are ignored.
  NodeCapabilities without{std::nullopt, "0.28.0"};
  fill_from_facts(without, facts(kTwoGpus).cpu, kTwoGpus, facts(kTwoGpus).memory);
  EXPECT_EQ(without.docker, std::nullopt);
}

// Docker down: one report with docker null, one connection error line, the Updating line and no
// clean-up. The second step logs the error again but sends nothing, because its report equals the
// stored one.
TEST_F(StepTest, DockerStoppedReportsNoDockerOnceAndCleansNothing) {
  use_facts(facts(kTwoGpus));
  auto client = step(new_client(), false);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(reports(), std::vector<std::string>{body_of(std::nullopt)});
  EXPECT_NE(reports()[0].find(R"("docker":null)"), std::string::npos);
  auto sent = server_.requests("POST", "/nodes/*/update-capabilities");
  EXPECT_EQ(sent[0].path, kReportPath);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
  auto errors = lines(Level::Error, "provider::engine::docker::capabilities");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to connect to Docker daemon: ")) << errors[0];
  EXPECT_EQ(
      lines(Level::Info, "provider::worker::client"),
      std::vector<std::string>{"Updating node capabilities:\n" +
                               base::debug_text(NodeCapabilities{std::nullopt, "0.28.0"}, true)});
  EXPECT_EQ(cleanups_, 0);

  // The same again: the error line, but no report and no "Updating" line.
  capture_.sink().clear();
  client = step(std::move(*client), false);
  ASSERT_TRUE(client);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(lines(Level::Error, "provider::engine::docker::capabilities").size(), 1u);
  EXPECT_TRUE(lines(Level::Info, "provider::worker::client").empty());
  EXPECT_EQ(cleanups_, 0);
  client->status = vornlib::messages::NodeStatus::Offline;
}

// One fixture serves each case by clearing requests and counters and rebuilding the worker. A
// switched-off probe gives the same report as a negative one, and only a positive probe adds GPUs
// and memory.
TEST_F(StepTest, ReportOfEachGpuOutcomeThenTheCleanUp) {
  struct Case {
    const char* name;
    bool gpu;
    std::optional<std::string> use_gpu;
    std::optional<std::vector<std::optional<GPUInfo>>> gpus;
    DockerCapabilities expected;
  };
  const Case cases[] = {
      {"GPU test negative", false, std::nullopt, kTwoGpus, {kCpu, {}, {}}},
      {"GPU test switched off", true, "false", kTwoGpus, {kCpu, {}, {}}},
      {"GPU test positive, two GPUs", true, std::nullopt, kTwoGpus, {kCpu, kTwoGpuCaps, kMemory}},
      {"GPU test positive, no GPU list",
       true,
       std::nullopt,
       std::nullopt,
       {kCpu, {GPUCapabilities{}}, kMemory}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kUseGpuVariable, c.use_gpu);
    if (c.gpu) {
      script_gpu_probe(engine_);
    } else {
      script_no_gpu_probe(engine_);
    }
    server_.clear_requests();
    engine_.clear_requests();
    cleanups_ = 0;
    use_facts(facts(c.gpus));
    auto client = step(new_client());
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(reports(), std::vector<std::string>{body_of(c.expected)});
    EXPECT_EQ(client->capabilities, (NodeCapabilities{c.expected, "0.28.0"}));
    EXPECT_EQ(cleanups_, 1);
    EXPECT_EQ(reports_at_cleanup_, 1u);  // after the report
    // Engine info is read once per step whatever the GPU outcome.
    EXPECT_EQ(engine_.requests("GET", "/info").size(), 1u);
    // The probe's requests only when the switch is on.
    EXPECT_EQ(engine_.requests("POST", "/images/create").size(), c.use_gpu ? 0u : 1u);
    client->status = vornlib::messages::NodeStatus::Offline;
  }
}

// update_capabilities is called directly so that the client's stored report can be checked and
// edited between calls; the server answers 500 first, then 204.
TEST_F(StepTest, SentOnlyWhenChangedAndStoredOnlyOnceAccepted) {
  use_facts(facts(kTwoGpus));
  script_gpu_probe(engine_);
  server_.on("POST", "/nodes/*/update-capabilities")
      .reply(Reply::empty(500))
      .then(Reply::empty(204));

  // 500 with an empty body: the server's error (the context and ": " alone), nothing stored.
  auto client = new_client();
  auto memory = facts(kTwoGpus).memory;
  auto cpu = facts(kTwoGpus).cpu;
  auto refused =
      test_support::run(io_, update_capabilities(client, cpu, kTwoGpus, memory, engine_settings()));
  ASSERT_FALSE(refused);
  const ProviderError error = refused.error();
  ASSERT_EQ(error.kind(), ProviderError::Kind::VornLibError);
  const auto* server_error = error.get_if<vornlib::VornLibError>()->server_error();
  ASSERT_NE(server_error, nullptr);
  EXPECT_EQ(server_error->message, "Failed to update node capabilities: ");
  EXPECT_EQ(server_error->status_code, 500);
  // A refused report stores nothing, so the next call sends it again.
  EXPECT_EQ(client.capabilities, std::nullopt);

  // 204 is accepted and stored; the same report again sends nothing.
  auto accepted =
      test_support::run(io_, update_capabilities(client, cpu, kTwoGpus, memory, engine_settings()));
  ASSERT_TRUE(accepted);
  NodeCapabilities expected{DockerCapabilities{kCpu, kTwoGpuCaps, kMemory}, "0.28.0"};
  EXPECT_EQ(client.capabilities, expected);
  capture_.sink().clear();
  ASSERT_TRUE(test_support::run(
      io_, update_capabilities(client, cpu, kTwoGpus, memory, engine_settings())));
  // Two posts so far, the refused one and the accepted one; the third call neither posted nor
  // logged.
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_TRUE(lines(Level::Info, "provider::worker::client").empty());

  // The stored report with its GPUs the other way round is a different report.
  std::swap(client.capabilities->docker->gpus[0], client.capabilities->docker->gpus[1]);
  ASSERT_TRUE(test_support::run(
      io_, update_capabilities(client, cpu, kTwoGpus, memory, engine_settings())));
  // The comparison depends on order: the swapped copy counts as a change, the report is posted,
  // and the stored order is overwritten.
  EXPECT_EQ(reports().size(), 3u);
  EXPECT_EQ(client.capabilities, expected);

  // Docker answered last time and does not now: a report without it, and no clean-up.
  cleanups_ = 0;
  auto back = step(std::move(client), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(reports().back(), body_of(std::nullopt));
  EXPECT_EQ(cleanups_, 0);
  back->status = vornlib::messages::NodeStatus::Offline;
}

// A 503 with a text body fails the step with that body after the context, and the clean-up is
// never reached.
TEST_F(StepTest, FailedReportFailsTheStepBeforeTheCleanUp) {
  use_facts(facts(std::nullopt));
  server_.on("POST", "/nodes/*/update-capabilities").reply(Reply::text(503, "maintenance"));
  auto failed = step(new_client());
  ASSERT_FALSE(failed);
  const ProviderError error = failed.error();
  ASSERT_EQ(error.kind(), ProviderError::Kind::VornLibError);
  EXPECT_EQ(error.get_if<vornlib::VornLibError>()->server_error()->message,
            "Failed to update node capabilities: maintenance");
  EXPECT_EQ(cleanups_, 0);
}

// The report has already been sent when the clean-up fails, and the engine error becomes the
// step's error.
TEST_F(StepTest, FailedCleanUpFailsTheStepAfterTheReportWasAccepted) {
  use_facts(facts(std::nullopt));
  cleanup_fails_ = true;
  auto failed = step(new_client());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ProviderError::Kind::DockerApiError);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(cleanups_, 1);
}

// Three checkpoints, engine info, the probe's wait and the report post, each try to lock the
// worker from another thread; all three must succeed, so the step holds no lock across these
// calls.
TEST_F(StepTest, TheRecordStaysFreeDuringDockerCallsAndTheServerRequest) {
  use_facts(facts(kTwoGpus));
  std::atomic<int> free_during = 0;
  std::atomic<int> checks = 0;
  // lockable can hold the handler for up to five seconds when the record is held.
  auto check = [&] {
    ++checks;
    if (lockable(worker_)) ++free_during;
  };
  engine_.on("GET", "/info", [&](const test_support::EngineRequest&) {
    check();
    return test_support::EngineReply::json(200, R"({"ID":"fake"})");
  });
  engine_.on("POST", "/containers/*/wait", [&](const test_support::EngineRequest&) {
    check();
    return test_support::EngineReply::json(200, R"({"StatusCode":0})");
  });
  server_.on("POST", "/nodes/*/update-capabilities").reply_with([&](const auto&) {
    check();
    return Reply::empty(200);
  });
  auto client = step(new_client());
  ASSERT_TRUE(client);
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(free_during.load(), 3);
  client->status = vornlib::messages::NodeStatus::Offline;
}

// A 50 ms grace cuts the probe off while its wait is unanswered. The step must still delete
// probe1, send no report, skip the clean-up and return a client.
TEST_F(StepTest, StopDuringTheProbeStillRemovesIt) {
  worker::WorkerServices services = worker::default_worker_services();
  services.collect_system_info = [] { return facts(kTwoGpus); };
  worker::WorkerSettings settings;
  settings.server_address = server_.base_url();
  settings.stop_grace = 50ms;
  worker_ = worker::new_shared_worker("vorn-desktop", std::move(services), std::move(settings));
  script_gpu_probe(engine_);
  // The Ctrl-C handler stops the worker while the probe waits for its container; the wait
  // is answered only once the grace has cut the probe off and its removal has come.
  engine_.on("POST", "/containers/*/wait", [this](const test_support::EngineRequest&) {
    {
      // The lock is released at the end of this block, before the handler waits for the removal.
      auto held = worker_.lock_blocking();
      worker::stop_worker(*held);
    }
    EXPECT_TRUE(engine_.wait_for("DELETE", "/containers/probe1"));
    return test_support::EngineReply::json(200, R"({"StatusCode":0})");
  });
  auto client = step(new_client());
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(engine_.requests("DELETE", "/containers/probe1").size(), 1u);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(cleanups_, 0);
  client->status = vornlib::messages::NodeStatus::Offline;
}

// A missing NVML path means no GPU list is collected. The production services then run the step
// with the fixture's engine and clean-up, and send one report followed by one clean-up.
TEST_F(StepTest, ProductionServicesCarryTheRealStep) {
  auto services = agent::worker_services(
      {SystemInfoSources{"/nonexistent/libnvidia-ml.so.1"}, engine_settings(), cleanup()});
  auto info = services.collect_system_info();
  EXPECT_EQ(info.gpus, std::nullopt);
  EXPECT_TRUE(services.system_info_to_toml(info));
  ASSERT_TRUE(services.run_command_task);
  worker::WorkerSettings settings;
  settings.server_address = server_.base_url();
  worker_ = worker::new_shared_worker("vorn-desktop", services, settings);
  auto result = test_support::run(
      io_, services.update_capabilities_step(new_client(), worker::LastRunTable{}, worker_));
  ASSERT_TRUE(result);
  auto& run = std::get<worker::Run>(result->state);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(cleanups_, 1);
  run.client.status = vornlib::messages::NodeStatus::Offline;
}

}  // namespace
}  // namespace provider::capabilities::testing
