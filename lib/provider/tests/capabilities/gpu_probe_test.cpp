// The GPU support test against the fake engine: the probe's requests as they must be
// sent, "GPU" looked for one frame at a time, the probe always removed once created, and
// every failure ending as the empty list.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/log.h"
#include "capabilities/gpu_probe.h"
#include "probe_script.h"
#include "test_support/fake_engine.h"
#include "test_support/run.h"
#include "test_support/scoped_env.h"

namespace provider::capabilities::testing {
namespace {

using base::log::Level;
using test_support::engine_frame;
using test_support::EngineReply;
using test_support::FakeEngine;
using test_support::ScopedEnv;
using vornlib::messages::GPUCapabilities;

// Drives get_gpu_capabilities against a FakeEngine scripted to run a GPU probe. It checks the
// exact order and parameters of the engine requests, how the probe's log frames decide the result,
// that the probe container is deleted whenever one was created, and that every failure gives an
// empty list. The GpuTest fixture scripts a working probe and unsets the GPU switch before each
// test, and single cases change one engine route with engine_.on before calling test(). Log checks
// read only the capabilities target's INFO lines, so loops clear the capture sink between cases.
constexpr const char* kDriverError =
    "could not select device driver \"nvidia\" with capabilities: [[gpu]]";

// Substring match, so a prefix such as the failure header also matches a line that carries an
// error after it; an empty vector gives false.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class GpuTest : public ::testing::Test {
 protected:
  // Every TEST_F starts from an engine whose probe prints GPU in its first frame; a test changes
  // single routes of this script afterwards.
  GpuTest() { script_working_probe(); }

  void script_working_probe() { script_gpu_probe(engine_); }

  // Changes only the logs route; each chunk is sent as a separate piece of the chunked body, so a
  // frame cut across chunks can be tested.
  void logs(std::vector<std::string> chunks) {
    engine_.on("GET", "/containers/*/logs",
               EngineReply::chunked_reply(200, std::move(chunks),
                                          "application/vnd.docker.multiplexed-stream"));
  }

  // Only the socket path differs from default engine settings, and it points at the fake engine.
  execution::ExecutionSettings settings() const {
    execution::ExecutionSettings s;
    s.client = engine::Settings{};
    s.client->socket_path = engine_.socket_path();
    return s;
  }

  // Runs the coroutine to completion on io_; with the default script the result is a single
  // placeholder entry.
  std::vector<GPUCapabilities> test() {
    return test_support::run(io_, get_gpu_capabilities(settings()));
  }

  std::vector<std::string> info() { return gpu_test_lines(capture_.sink()); }

  // Members are built in this order and destroyed in reverse, so the switch is unset and capture
  // is running before the engine exists, and the engine goes before the variable is restored.
  ScopedEnv env_{kUseGpuVariable, std::nullopt};
  base::log::ScopedCapture capture_;
  boost::asio::io_context io_;
  FakeEngine engine_;
};

// Only true, yes, y and 1 count as true, in any letter case. Padding spaces, other words such as
// on, and the empty string are false. An unset variable gives the default, checked with true in
// the loop and with false after it.
TEST(ReadEnvFlag, TrueWordsInAnyCaseElseFalseAndTheDefaultWhenUnset) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"true", true},   {"TRUE", true},  {"Yes", true},
      {"y", true},          {"Y", true},      {"1", true},     {"", false},
      {"false", false},     {"0", false},     {"no", false},   {"on", false},
      {" true", false},     {"true ", false}, {"yes!", false}, {"10", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VORN_TEST_FLAG", c.value);
    EXPECT_EQ(read_env_flag("VORN_TEST_FLAG", true), c.expected) << c.value.value_or("<unset>");
  }
  ScopedEnv unset("VORN_TEST_FLAG", std::nullopt);
  EXPECT_FALSE(read_env_flag("VORN_TEST_FLAG", false));
}

TEST_F(GpuTest, ProbeThatPrintsGpuGivesOnePlaceholderAndIsRemoved) {
  auto gpus = test();
  ASSERT_EQ(gpus.size(), 1u);
  // The probe only proves GPU support, so the single entry carries no device details.
  EXPECT_EQ(gpus[0], GPUCapabilities{});  // empty texts, zeros

  // Pull, create, start, wait, logs, then delete, in this order; probe1 is the id the script's
  // first create returns.
  EXPECT_EQ(
      engine_.request_lines(),
      (std::vector<std::string>{"POST /images/create", "POST /containers/create",
                                "POST /containers/probe1/start", "POST /containers/probe1/wait",
                                "GET /containers/probe1/logs", "DELETE /containers/probe1"}));
  auto all = engine_.requests();
  for (const auto& r : all) EXPECT_EQ(r.version, "1.44") << r.target;

  // The pull names the image in fromImage, carries a fixed registry auth header and sends no body.
  const auto& pull = all[0];
  EXPECT_EQ(pull.query,
            (decltype(pull.query){{"fromImage", "nvidia/cuda:11.6.2-base-ubuntu20.04"}}));
  EXPECT_EQ(pull.header("X-Registry-Auth"), "e30=");
  EXPECT_EQ(pull.body, "");

  const auto& create = all[1];
  EXPECT_TRUE(create.query.empty());
  // The create body runs nvidia-smi --list-gpus and requests all devices with the gpu capability
  // through the nvidia driver.
  EXPECT_EQ(create.body,
            R"({"Image":"nvidia/cuda:11.6.2-base-ubuntu20.04","Cmd":["nvidia-smi","--list-gpus"],)"
            R"("HostConfig":{"DeviceRequests":[{"Driver":"nvidia","DeviceIDs":["all"],)"
            R"("Capabilities":[["gpu"]]}]}})");
  EXPECT_TRUE(all[2].query.empty());
  // Waiting for not-running returns once the container has stopped, so the logs are read only
  // after the probe has finished.
  EXPECT_EQ(all[3].query, (decltype(all[3].query){{"condition", "not-running"}}));
  // Logs are fetched once, not followed, with both streams and no timestamps, so the whole output
  // comes in one reply.
  EXPECT_EQ(all[4].query, (decltype(all[4].query){{"follow", "false"},
                                                  {"stdout", "true"},
                                                  {"stderr", "true"},
                                                  {"since", "0"},
                                                  {"until", "0"},
                                                  {"timestamps", "false"},
                                                  {"tail", ""}}));
  // Forced removal works whether or not the container still runs; volumes are not removed.
  EXPECT_EQ(all[5].query,
            (decltype(all[5].query){{"force", "true"}, {"v", "false"}, {"link", "false"}}));

  // The pull's status and progress texts become log lines; the record with only an id and an empty
  // progressDetail adds none.
  auto lines = info();
  std::vector<std::string> expected = {"Checking for Nvidia runtime support",
                                       "Pulling from nvidia/cuda", "[==>   ] 1MB/5MB",
                                       "GPU test result: Ok(\n    true,\n)"};
  EXPECT_EQ(lines, expected);
}

TEST_F(GpuTest, GpuIsLookedForWithinOneFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool found;
  };
  // The three chunks cut this stream-2 frame at bytes 3 and 12, so the frame has to be joined
  // before GPU is searched for.
  const std::string split_frame = engine_frame(2, "xx GPU 0 yy");
  const Case cases[] = {
      {"found on stderr, in a frame that arrives in pieces",
       {split_frame.substr(0, 3), split_frame.substr(3, 9), split_frame.substr(12)},
       true},
      {"found in a later frame",
       {engine_frame(1, "No devices\n"), engine_frame(1, "GPU 1\n")},
       true},
      {"only in lower case", {engine_frame(1, "gpu 0: something\n")}, false},
      {"split across two frames", {engine_frame(1, "G"), engine_frame(1, "PU 0\n")}, false},
      {"no output", {}, false},
      {"a broken frame", {std::string("\x01\x00\x00\x00\x00\x00\x00\x10GP", 10)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs(c.chunks);
    engine_.clear_requests();
    capture_.sink().clear();
    // None of these cases is a failure, only a positive or a negative result, and each still
    // deletes its probe.
    EXPECT_EQ(test().size(), c.found ? 1u : 0u);
    EXPECT_EQ(engine_.requests("DELETE", "/containers/*").size(), 1u);
    EXPECT_FALSE(contains(info(), "Failed to check for Nvidia runtime support"));
  }
}

// Failures after creation give an empty list, delete probe1, and log an Err result carrying the
// engine's message, never the general failure line.
TEST_F(GpuTest, ProbeThatCannotStartOrExitsWithAnErrorIsStillRemoved) {
  struct Case {
    const char* name;
    const char* route;
    EngineReply reply;
    std::vector<std::string> lines;
    const char* shown;
  };
  const Case cases[] = {
      {"the engine's device-driver error",
       "/containers/*/start",
       EngineReply::error(500, kDriverError),
       {"POST /images/create", "POST /containers/create", "POST /containers/probe1/start",
        "DELETE /containers/probe1"},
       "could not select device driver"},
      {"a non-zero exit code",
       "/containers/*/wait",
       EngineReply::json(200, R"({"StatusCode":9,"Error":{"Message":"nvidia-smi failed"}})"),
       {"POST /images/create", "POST /containers/create", "POST /containers/probe1/start",
        "POST /containers/probe1/wait", "DELETE /containers/probe1"},
       "nvidia-smi failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.clear_requests();
    // Re-scripting undoes the route the previous case changed, so each case differs from a working
    // probe by one route.
    script_working_probe();
    engine_.on("POST", c.route, c.reply);
    engine_.clear_requests();
    capture_.sink().clear();
    EXPECT_TRUE(test().empty());
    EXPECT_EQ(engine_.request_lines(), c.lines);
    auto lines = info();
    // The header, the two pull progress lines, then the Err result.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[3].starts_with("GPU test result: Err(")) << lines[3];
    EXPECT_NE(lines[3].find(c.shown), std::string::npos) << lines[3];
    EXPECT_FALSE(contains(lines, "Failed to check for Nvidia runtime support"));
  }
}

// GPU is found and Ok(true) is logged, yet the failed removal empties the list and puts the
// failure line, with the engine's message, last.
TEST_F(GpuTest, FailedRemovalFailsEvenAPassingTest) {
  engine_.on("DELETE", "/containers/*",
             EngineReply::error(500, "removal of container probe1 failed"));
  EXPECT_TRUE(test().empty());
  auto lines = info();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "GPU test result: Ok(\n    true,\n)");
  EXPECT_TRUE(lines.back().starts_with("Failed to check for Nvidia runtime support: "))
      << lines.back();
  EXPECT_NE(lines.back().find("removal of container probe1 failed"), std::string::npos);
}

// The request list ends at the failing call, so no container id exists, no deletion is sent and no
// result line is logged.
TEST_F(GpuTest, FailedPullOrCreationMakesNoContainerAndRemovesNone) {
  struct Case {
    const char* name;
    const char* method;
    const char* route;
    EngineReply reply;
    std::vector<std::string> lines;
    const char* shown;
  };
  const Case cases[] = {
      {"an error record in the pull stream",
       "POST",
       "/images/create",
       EngineReply::chunked_reply(
           200,
           {R"({"status":"Pulling"})",
            R"({"errorDetail":{"message":"no network"},"error":"Get \"https://registry-1.docker.io/v2/\": proxyconnect tcp: dial tcp 127.0.0.1:9"})"}),
       {"POST /images/create"},
       "proxyconnect tcp"},
      {"a refused pull",
       "POST",
       "/images/create",
       EngineReply::error(500, "pull refused"),
       {"POST /images/create"},
       "pull refused"},
      {"a refused creation",
       "POST",
       "/containers/create",
       EngineReply::error(409, "name taken"),
       {"POST /images/create", "POST /containers/create"},
       "name taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_working_probe();
    engine_.on(c.method, c.route, c.reply);
    engine_.clear_requests();
    capture_.sink().clear();
    EXPECT_TRUE(test().empty());
    EXPECT_EQ(engine_.request_lines(), c.lines);
    auto lines = info();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("Failed to check for Nvidia runtime support: "))
        << lines.back();
    EXPECT_NE(lines.back().find(c.shown), std::string::npos) << lines.back();
    EXPECT_FALSE(contains(lines, "GPU test result"));
    // The error record itself is not logged as progress.
    EXPECT_FALSE(contains(lines, "no network"));
  }
}

TEST_F(GpuTest, SwitchedOffSendsNothingToTheEngine) {
  // Every value here reads as false: no request reaches the engine and only the disabled line is
  // logged. Yes afterwards turns the probe on again.
  for (const char* value : {"false", "0", "", "no", "on", " true"}) {
    ScopedEnv off(kUseGpuVariable, value);
    capture_.sink().clear();
    EXPECT_TRUE(test().empty()) << value;
    EXPECT_TRUE(engine_.requests().empty()) << value;
    EXPECT_EQ(info(), (std::vector<std::string>{
                          "GPU support is disabled by VORN_COMPUTE_USE_GPU environment variable"}));
  }
  ScopedEnv on(kUseGpuVariable, "Yes");
  EXPECT_EQ(test().size(), 1u);
}

// Nothing is cached between calls: each one pulls and creates again, the script's counter names
// the second container probe2, and each container is deleted once.
TEST_F(GpuTest, EveryCallPullsAgainAndRunsANewProbe) {
  EXPECT_EQ(test().size(), 1u);
  EXPECT_EQ(test().size(), 1u);
  EXPECT_EQ(engine_.requests("POST", "/images/create").size(), 2u);
  EXPECT_EQ(engine_.requests("POST", "/containers/create").size(), 2u);
  auto removals = engine_.request_lines();
  EXPECT_EQ(std::count(removals.begin(), removals.end(), "DELETE /containers/probe1"), 1);
  EXPECT_EQ(std::count(removals.begin(), removals.end(), "DELETE /containers/probe2"), 1);
}

// A socket path that does not exist makes the first request fail, which is logged at INFO as the
// general failure and gives an empty list.
TEST(GpuTestEngineGone, NoEngineGivesTheEmptyList) {
  base::log::ScopedCapture capture;
  ScopedEnv env(kUseGpuVariable, std::nullopt);
  boost::asio::io_context io;
  execution::ExecutionSettings settings;
  settings.client = engine::Settings{};
  settings.client->socket_path = "/nonexistent/docker.sock";
  EXPECT_TRUE(test_support::run(io, get_gpu_capabilities(settings)).empty());
  EXPECT_TRUE(
      contains(capture.sink().messages(Level::Info), "Failed to check for Nvidia runtime support"));
}

}  // namespace
}  // namespace provider::capabilities::testing
