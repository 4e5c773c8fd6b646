// The executable against a real gnome-keyring on a private session bus (run under
// tests/support/with-keyring.sh): its secret store's helper is the executable itself, so
// the password goes into the keyring and comes back from it while the agent maps no
// library of the GLib stack.
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent_environment.h"
#include "platform/secret_store.h"
#include "test_support/built_file.h"
#include "test_support/delayed_bus.h"
#include "test_support/fake_server.h"
#include "test_support/file_wait.h"
#include "test_support/private_keyring.h"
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

// A session bus that answers late at start (a keyring whose unlock prompt the user answers
// after a while, a busy session, a slow login): longer than the store's limit at first, at
// once from then on; or one that refuses connections at first (a login whose bus is not
// up yet). The server takes only the password the keyring keeps. The password is unknown
// while the store has not answered, and never sent as an empty one; the store is asked
// again after its retry's wait, and the next sign-in after it answers sends the password
// it gave.
TEST(AgentWithKeyring, AKeyringThatAnswersLateIsAskedAgainAndItsPasswordSignsIn) {
  const std::string kept = "kept in the keyring";
  ASSERT_TRUE(platform::make_secret_service_store()->store("credentials", kept));
  const char* keyring_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(keyring_bus, nullptr);
  // The store's limit 1 s, its retries after 1 s doubling to 4 s; the bus answers from 3 s.
  const auto hold = 3s;
  for (const bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "a bus that refuses connections" : "a bus that holds its messages");
    test_support::TempDir temp;
    test_support::FakeServer server;
    server.accept_session("t1", kNodeId);
    server.on("POST", "/auth/login").reply_with([&](const test_support::RecordedRequest& request) {
      if (request.body.find("\"password\":\"" + kept + "\"") != std::string::npos) {
        return test_support::Reply::json(200, R"({"token":"t1"})");
      }
      return test_support::Reply::text(401, "wrong e-mail or password");
    });
    const fs::path config = temp.path() / "config" / "Vorn Compute" / "config";
    fs::create_directories(config);
    test_support::write_file(config / "credentials.yml",
                             "---\nemail: keyring@example.com\npassword: \"\"\n");
    const auto started = std::chrono::steady_clock::now();
    test_support::DelayedBus bus(temp.path() / "bus", keyring_bus,
                                 refusing ? started + hold : started);
    ASSERT_TRUE(bus.ready());
    if (!refusing) bus.hold_until(started + hold);
    auto env =
        vorn_desktop::testing_env::agent_environment(temp.path(), server.base_url(),
                                                     {{"VORN_USER_EMAIL", std::nullopt},
                                                      {"VORN_USER_PASSWORD", std::nullopt},
                                                      {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                      {"VORN_SECRET_STORE_TIMEOUT", "1"},
                                                      {"VORN_SECRET_STORE_RETRY", "1"},
                                                      {"VORN_SECRET_STORE_RETRY_MAX", "4"}});
    const fs::path out = temp.path() / "output";
    auto agent = test_support::ChildProcess::start(
        {test_support::built_file(VORN_DESKTOP_EXE), "--headless", "-vv"}, env, out.string());

    // Signed in: the session goes on to register the node.
    ASSERT_TRUE(server.wait_for("POST", "/nodes/register", 0, 40s)) << test_support::read_file(out);
    const auto signed_in = std::chrono::steady_clock::now();
    auto logins = server.requests("POST", "/auth/login");
    std::size_t empty = 0;
    for (const auto& login : logins) {
      empty += login.body.find(R"("password":"")") != std::string::npos;
    }
    std::printf(
        "late keyring (%s): %zu sign-ins, %zu with an empty password, signed in after %lld ms\n",
        refusing ? "refused connections" : "held messages", logins.size(), empty,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(signed_in - started).count()));
    EXPECT_EQ(empty, 0u) << "an empty password was sent while the keyring holds one";
    ASSERT_FALSE(logins.empty());
    EXPECT_THAT(logins.back().body, HasSubstr(kept));
    // Once the bus answers, the store's next try (at most its longest wait later) gets the
    // password, and the session's next sign-in (at most 5 s later) sends it.
    EXPECT_LT(signed_in - started, hold + 4s + 5s + 5s);

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(20s), 0) << test_support::read_file(out);
    const std::string text = test_support::read_file(out);
    EXPECT_EQ(vorn_desktop::testing_env::count_of(
                  text,
                  "WARN config::config::all_configs: The secret store did not answer for the "
                  "credentials password: "),
              1u)
        << text;
    EXPECT_EQ(vorn_desktop::testing_env::count_of(
                  text, "INFO config::config::all_configs: The secret store answers again"),
              1u)
        << text;
    EXPECT_THAT(text, HasSubstr("The secret store has not given the credentials password: "));
  }
}

// A keyring that refuses (its login collection locked, its unlock prompt unanswered) with
// the password written in credentials.yml: the agent signs in with the file's e-mail and
// password, the file stays as the user wrote it, one WARN names the refusal, and the
// keyring is asked again at the retry. On a keyring of the test's own, which it locks.
TEST(AgentWithKeyring, AFilesPasswordThatALockedKeyringRefusesSignsInAndStaysInTheFile) {
  test_support::TempDir temp;
  test_support::PrivateKeyring keyring(temp.path() / "keyring");
  ASSERT_TRUE(keyring.ready());
  ASSERT_TRUE(keyring.lock());
  test_support::FakeServer server;
  server.accept_session("t1", kNodeId);
  const fs::path config = temp.path() / "config" / "Vorn Compute" / "config";
  fs::create_directories(config);
  const std::string typed = "email: locked@example.com\npassword: 'in the file'\n";
  test_support::write_file(config / "credentials.yml", typed);
  auto env = vorn_desktop::testing_env::agent_environment(
      temp.path(), server.base_url(),
      {{"VORN_USER_EMAIL", std::nullopt},
       {"VORN_USER_PASSWORD", std::nullopt},
       {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
       {"VORN_SECRET_STORE_RETRY", "1"}});
  const fs::path out = temp.path() / "output";
  auto agent = test_support::ChildProcess::start(
      {test_support::built_file(VORN_DESKTOP_EXE), "--headless", "-vvv"}, env, out.string());

  auto login = server.wait_for("POST", "/auth/login", 0, 30s);
  ASSERT_TRUE(login) << test_support::read_file(out);
  EXPECT_EQ(login->body,
            R"({"version":"V018","email":"locked@example.com","password":"in the file"})");
  // Asked again at the retry, and refused again.
  EXPECT_TRUE(test_support::wait_for_file(
      out,
      [](const std::string& text) {
        return text.find("The secret store still refused the credentials password") !=
               std::string::npos;
      },
      30s))
      << test_support::read_file(out);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_for_exit(20s), 0) << test_support::read_file(out);
  EXPECT_EQ(test_support::read_file(config / "credentials.yml"), typed);
  const std::string text = test_support::read_file(out);
  EXPECT_EQ(vorn_desktop::testing_env::count_of(text, " WARN "), 1u) << text;
  EXPECT_THAT(text, HasSubstr("WARN config::config::all_configs: The secret store refused the "
                              "credentials password: Cannot create an item in a locked "
                              "collection; it stays in its configuration file and in force"));
  EXPECT_THAT(text, testing::Not(HasSubstr("Bad YAML data")));
}

}  // namespace
