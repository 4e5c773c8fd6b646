// What the agent's children get of its environment: the secret store's helper only what
// reaching the session bus takes, the opener all but the agent's own settings. Each
// child here writes its environment to a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "platform/open_with.h"
#include "platform/secret_store.h"
#include "secret_store_helper.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace helper = platform::secret_helper;
using namespace std::chrono_literals;
using testing::Contains;
using testing::Key;
using testing::Not;
using testing::Pair;

// The variables of an `env` listing; a value with a line break is cut there, which
// matters to no name looked at here.
std::map<std::string, std::string> variables_in(const fs::path& listing) {
  std::map<std::string, std::string> out;
  std::ifstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return out;
}

// The agent's environment as a user's desktop session and the agent's settings make it.
void set_agent_environment(test_support::ScopedEnv& env, const fs::path& home) {
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus")
      .set("XDG_RUNTIME_DIR", "/run/user/1000")
      .set("HOME", home.string())
      .set("DISPLAY", ":0")
      .set("LANG", "de_DE.UTF-8")
      .set("XDG_CURRENT_DESKTOP", "GNOME")
      .set("VORN_USER_EMAIL", "me@example.org")
      .set("VORN_USER_PASSWORD", "hunter2")
      .set("VORN_COMPUTE_SERVER_ADDRESS", "https://127.0.0.1:1")
      .set("VORN_SECRET_STORE_TIMEOUT", "5");
}

TEST(ChildEnvironment, TheSecretStoresHelperGetsOnlyWhatReachingTheSessionBusTakes) {
  test_support::TempDir temp;
  const fs::path listing = temp.path() / "env";
  test_support::ScopedEnv env;
  set_agent_environment(env, temp.path());
  // The greeting is plain text ending in a line break; the reply is Done, its field empty.
  const std::string greet_and_done =
      "printf '" + std::string(helper::kGreeting.substr(0, helper::kGreeting.size() - 1)) +
      "\\n' >&0; cat >/dev/null; printf 'D\\000\\000\\000\\000' >&0";
  // env itself, not the shell, so that nothing the shell adds is listed.
  auto store = helper::make_store(
      {"/bin/sh", {"sh", "-c", "/usr/bin/env > '" + listing.string() + "'; " + greet_and_done}});
  ASSERT_TRUE(store->clear("credentials"));

  auto seen = variables_in(listing);
  std::map<std::string, std::string> expected = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"HOME", temp.path().string()},
      {"DISPLAY", ":0"},
      {"PATH", std::getenv("PATH")},
  };
  // The shell sets PWD (and may set SHLVL, "_") for the programs it starts.
  seen.erase("PWD");
  seen.erase("SHLVL");
  seen.erase("_");
  EXPECT_EQ(seen, expected);
}

TEST(ChildEnvironment, TheOpenerGetsAllButTheAgentsOwnSettings) {
  test_support::TempDir bin;
  const fs::path listing = bin.path() / "env";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nexec /usr/bin/env > '" << listing.string() << "'\n";
  }
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  test_support::ScopedEnv env;
  set_agent_environment(env, bin.path());
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  std::promise<int> ended;
  auto status = ended.get_future();
  ASSERT_FALSE(platform::open_with_default_app(
      bin.path() / "file.yml", [&ended](int wait_status) { ended.set_value(wait_status); }));
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);

  const auto seen = variables_in(listing);
  for (const char* kept : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME", "DISPLAY", "LANG",
                           "XDG_CURRENT_DESKTOP", "PATH"}) {
    EXPECT_THAT(seen, Contains(Key(kept)));
  }
  for (const char* dropped : {"VORN_USER_EMAIL", "VORN_USER_PASSWORD",
                              "VORN_COMPUTE_SERVER_ADDRESS", "VORN_SECRET_STORE_TIMEOUT"}) {
    EXPECT_THAT(seen, Not(Contains(Key(dropped))));
  }
  EXPECT_THAT(seen, Contains(Pair("LANG", "de_DE.UTF-8")));
}

}  // namespace
