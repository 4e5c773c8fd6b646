// The executable against a real gnome-keyring on a private session bus (run under
// tests/support/with-keyring.sh): its secret store's helper is the executable itself, so
// the password goes into the keyring and comes back from it while the agent maps no
// library of the GLib stack.
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent_environment.h"
#include "platform/secret_store.h"
#include "test_support/built_file.h"
#include "test_support/fake_server.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kNodeId = "0c3f1a52-6b7d-4e2a-9f81-3d5c7b9e1a24";

bool maps_glib_stack(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"libsecret", "libglib", "libgobject", "libgio"}) {
      if (line.find(std::string("/") + library) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(AgentWithKeyring, ThePasswordMovesIntoTheKeyringAndComesBackFromIt) {
  test_support::TempDir temp;
  test_support::FakeServer server;
  server.accept_session("t1", kNodeId);
  const fs::path config = temp.path() / "config" / "Vorn Compute" / "config";
  fs::create_directories(config);
  test_support::write_file(config / "credentials.yml",
                           "email: keyring@example.com\npassword: 'in the file'\n");
  // The session bus of the wrapper, and no password but the file's.
  auto env = vorn_desktop::testing_env::agent_environment(
      temp.path(), server.base_url(),
      {{"VORN_USER_EMAIL", std::nullopt}, {"VORN_USER_PASSWORD", std::nullopt}});
  ASSERT_TRUE(env.contains("DBUS_SESSION_BUS_ADDRESS"));

  for (int run = 0; run < 2; ++run) {
    server.clear_requests();
    const fs::path out = temp.path() / ("output-" + std::to_string(run));
    auto agent = test_support::ChildProcess::start(
        {test_support::built_file(VORN_DESKTOP_EXE), "--headless", "-vv"}, env, out.string());
    auto login = server.wait_for("POST", "/auth/login", 0, 30s);
    ASSERT_TRUE(login) << test_support::read_file(out);
    EXPECT_THAT(login->body, HasSubstr("in the file")) << "run " << run;
    ASSERT_TRUE(server.wait_for("GET", "/nodes/*/commands/queue", 0, 30s))
        << test_support::read_file(out);
    EXPECT_FALSE(maps_glib_stack(agent.pid())) << "run " << run;
    EXPECT_EQ(test_support::read_file(config / "credentials.yml"),
              "---\nemail: keyring@example.com\npassword: \"\"\n")
        << "run " << run;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(20s), 0) << test_support::read_file(out);
  }
  EXPECT_EQ(platform::make_secret_service_store()->lookup("credentials").value(), "in the file");
}

}  // namespace
