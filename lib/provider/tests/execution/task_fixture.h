// A command task's surroundings in tests: a multi-threaded run time, the fake server with
// its heartbeat and result routes, a session on it, and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/run_time.h"
#include "base/task.h"
#include "base/uuid.h"
#include "json/reader.h"
#include "json/value.h"
#include "provider/execution/command_task.h"
#include "provider/worker/services.h"
#include "test_support/fake_server.h"
#include "test_support/log_wait.h"
#include "vornlib/client.h"
#include "vornlib/messages/command.h"

namespace provider::execution::testing {

inline constexpr std::string_view kNodeId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
inline constexpr std::uint64_t kCommandId = 41;
inline constexpr std::uint64_t kBucketId = 7;

class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server.accept_node_reports();
    log = std::make_shared<test_support::WaitingCapture>();
    previous_sink = base::log::set_sink(log);
  }
  void TearDown() override {
    run_time.shutdown();
    base::log::set_sink(previous_sink);
  }

  vornlib::ApiSession session() {
    return {vornlib::ApiClient(run_time.executor(), server.base_url()), "token-1"};
  }

  worker::CommandTask task(vornlib::messages::DockerCommand command) {
    return worker::CommandTask{
        session(),
        "node-a",
        vornlib::messages::Command{vornlib::messages::DockerCommandProto{std::move(command)}},
        base::Uuid::parse(kNodeId).value(),
        kCommandId,
        kBucketId};
  }

  static std::string command_path(std::string_view what, std::uint64_t command_id = kCommandId) {
    return "/nodes/" + std::string(kNodeId) + "/commands/" + std::to_string(command_id) + "/" +
           std::string(what);
  }
  std::vector<test_support::RecordedRequest> results() const {
    return server.requests("PUT", command_path("result"));
  }
  // The "result" object of the one result command `command_id` sent.
  json::Value result_of(std::uint64_t command_id = kCommandId) const {
    auto sent = server.requests("PUT", command_path("result", command_id));
    EXPECT_EQ(sent.size(), 1u);
    auto body = json::parse(sent.empty() ? "{}" : sent.back().body).value();
    const auto* r = body.find("result");
    return r ? *r : json::Value();
  }
  // A result's parts, none where it has no such part: its Ok's Docker output, its error's
  // text ("" where none), its exit code.
  static const json::Value* ok(const json::Value& result) {
    const auto* value = result.find("Ok");
    return value ? value->find("Docker") : nullptr;
  }
  static std::string err(const json::Value& result) {
    const auto* value = result.find("Err");
    return value && value->if_string() ? value->as_string() : "";
  }
  static std::optional<std::int64_t> exit_code(const json::Value& result) {
    const auto* docker = ok(result);
    const auto* code = docker ? docker->find("exit_code") : nullptr;
    if (code == nullptr || code->is_null()) return std::nullopt;
    return static_cast<std::int64_t>(code->number_as_double());
  }
  std::vector<test_support::RecordedRequest> heartbeats() const {
    return server.requests("PUT", command_path("heartbeat"));
  }
  // The bucket requests in arrival order, as "METHOD path".
  std::vector<std::string> bucket_requests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path.rfind("/buckets/", 0) == 0) out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // Waits until the log has a record with exactly this message; the limit only bounds a
  // broken test, and leaves a loaded machine time.
  bool wait_for_log(const std::string& message) const { return log->wait_for_message(message); }

  // Short real timings, for the tests that are not about timing.
  static CommandTaskSettings quick() {
    CommandTaskSettings s;
    s.heartbeat_interval = std::chrono::milliseconds(5);
    s.heartbeat_retry = std::chrono::milliseconds(5);
    s.result_delivery.first_delay = std::chrono::milliseconds(1);
    s.result_delivery.max_delay = std::chrono::milliseconds(1);
    return s;
  }

  worker::CommandTaskResult run_task(worker::CommandTask t, CommandTaskSettings settings) {
    auto handle =
        base::spawn(run_time.executor(), run_command_task_with(std::move(t), std::move(settings)));
    auto joined = handle.join_blocking();
    EXPECT_TRUE(joined) << joined.error().display();
    return joined ? std::move(*joined) : worker::CommandTaskResult{};
  }

  // Declared before the run time, so that they outlive its tasks.
  base::VirtualClock clock;
  test_support::FakeServer server;
  std::shared_ptr<test_support::WaitingCapture> log;
  std::shared_ptr<base::log::Sink> previous_sink;
  base::RunTime run_time{2};
};

}  // namespace provider::execution::testing
