// The headless agent as a process against the fake server and the real Docker Engine
// (scripts/engine-up.sh): it reports its capabilities once, with Docker, the machine's
// processor and no GPU, and its GPU test leaves no container behind.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capabilities/gpu_probe.h"
#include "engine/client.h"
#include "json/reader.h"
#include "probe_script.h"
#include "provider/capabilities/system_info.h"
#include "test_support/built_file.h"
#include "test_support/fake_server.h"
#include "test_support/process.h"
#include "test_support/run.h"
#include "vornlib/messages/capabilities.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNodeId = "7d0b1c2e-4a5f-4e8b-9c3d-2f1a0b9c8d7e";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The engine's probe containers.
std::optional<std::size_t> container_count(boost::asio::io_context& io) {
  auto client = engine::Client::make(io.get_executor(), *engine::Settings::from_environment());
  return provider::capabilities::testing::probe_container_count(io, *client);
}

TEST(HeadlessAgent, ReportsItsCapabilitiesOnceWithTheRealEngine) {
  // An engine test without its engine has tested nothing: it fails, as the execution's do.
  ASSERT_NE(std::getenv("DOCKER_HOST"), nullptr)
      << "DOCKER_HOST is not set: run under scripts/test.sh";
  std::string pattern = (fs::temp_directory_path() / "vorn-agent-caps-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  test_support::FakeServer server;
  server.accept_session("t1", kNodeId);
  boost::asio::io_context io;
  const auto before = container_count(io);
  ASSERT_TRUE(before.has_value());

  auto env = test_support::current_environment();
  env["HOME"] = root.string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["VORN_COMPUTE_SERVER_ADDRESS"] = server.base_url();
  env["VORN_USER_EMAIL"] = "user@example.com";
  env["VORN_USER_PASSWORD"] = "secret";
  env["VORN_MACHINE_ID"] = "5b0e6c9a-1d2f-4e3a-8b7c-6d5e4f3a2b1c";
  env["NO_COLOR"] = "1";
  env.erase("VORN_COMPUTE_USE_GPU");  // the GPU test runs (and its pull fails here)
  env.erase("VORN_LOG_DIR");
  env.erase("VORN_LOG");
  auto out = root / "stdout";
  auto agent = test_support::ChildProcess::start(
      {test_support::built_file(VORN_DESKTOP_EXE), "--headless", "-vv"}, env, out.string(),
      (root / "stderr").string());
  // Several queue polls after the report: the report is not made again.
  EXPECT_TRUE(server.wait_for("GET", "/nodes/*/commands/queue", 3, 60s)) << read_file(out);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(30s), 0);

  auto reports = server.requests("POST", "/nodes/*/update-capabilities");
  ASSERT_EQ(reports.size(), 1u) << read_file(out);
  auto facts = provider::capabilities::collect_system_info();
  vornlib::messages::DockerCapabilities expected;
  expected.cpu = {facts.cpu.vendor, facts.cpu.brand,
                  static_cast<std::uint32_t>(facts.cpu.physical_core_count.value_or(0))};
  EXPECT_EQ(reports[0].body,
            (vornlib::messages::NodeCapabilitiesProto{{expected, "0.28.0"}}).to_json());
  EXPECT_EQ(container_count(io), before);

  const std::string log = read_file(out);
  EXPECT_NE(log.find("System information:"), std::string::npos) << log;
  EXPECT_NE(log.find("[cpu]"), std::string::npos);
  EXPECT_NE(log.find("Docker works"), std::string::npos);
  EXPECT_NE(log.find("Failed to check for Nvidia runtime support"), std::string::npos);
  EXPECT_NE(log.find("Updating node capabilities:"), std::string::npos);
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
