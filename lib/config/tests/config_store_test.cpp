// The process-wide store, in a program of its own: its first use happens here, in a
// folder of the test's own and with no secret store to reach.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "config/all_configs.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

using namespace config::all_configs;

TEST(ProcessStore, ConcurrentFirstUsersLoadOnce) {
  test_support::TempDir temp;
  test_support::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (temp.path() / "config").string())
      .set("XDG_DATA_HOME", (temp.path() / "data").string())
      .unset("DBUS_SESSION_BUS_ADDRESS")
      .set("XDG_RUNTIME_DIR", (temp.path() / "runtime").string())
      .unset("DISPLAY");
  base::log::ScopedCapture log;

  std::vector<std::thread> users;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    users.emplace_back([&] {
      ++ready;
      while (ready.load() < 8) {
      }
      auto configs = config_store().lock_blocking();
      configs->schedule.value.weekdays[0].intervals.clear();
    });
  }
  for (auto& user : users) user.join();

  EXPECT_EQ(
      log.sink().messages(base::log::Level::Info),
      (std::vector<std::string>{"Loading credentials config", "Loading docker_registry_auth config",
                                "Loading schedule config"}));
  EXPECT_TRUE(log.sink().messages(base::log::Level::Warn).empty());
  EXPECT_TRUE(
      std::filesystem::exists(temp.path() / "config" / "Vorn Compute" / "config" / "schedule.yml"));

  // A task on the run time takes the same store.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io,
      []() -> boost::asio::awaitable<std::size_t> {
        auto configs = co_await config_store().lock();
        co_return configs->schedule.value.weekdays[0].intervals.size();
      }(),
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(future.get(), 0u);
}

}  // namespace
