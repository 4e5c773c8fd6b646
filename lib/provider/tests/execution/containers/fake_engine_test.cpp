// Container steps on a fake engine, for replies that a real engine does not give: a wait
// reply without an exit code, a logs request that fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_time.h"
#include "base/task.h"
#include "execution/containers/container_context.h"
#include "execution/containers/logs.h"
#include "execution/containers/start.h"
#include "test_support/fake_engine.h"
#include "test_support/fake_server.h"

namespace provider::execution {
namespace {

using test_support::EngineReply;

// Fixture for steps against the fake engine. It captures log records, makes a per-process temp
// directory and points the client settings at the fake engine's socket. It also gives container
// "c1" an inspection reply that every test builds its context from.
class FakeEngineStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<base::log::CaptureSink>();
    // Keeps the sink that was set before, so TearDown can put it back once the test's records are
    // captured.
    previous = base::log::set_sink(log);
    temp = std::filesystem::temp_directory_path() /
           ("vorn-fake-engine-steps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(temp);
    settings.client.emplace();
    settings.client->socket_path = engine.socket_path();
    settings.temp_dir = temp;
    // An empty Config is enough for the context of "c1" to be built, as the successful wait cases
    // show. So each failure these tests look at comes from a later request.
    engine.on("GET", "/containers/c1/json", EngineReply::json(200, R"({"Config":{}})"));
  }
  void TearDown() override {
    // Stops the run time's threads before the sink they may log to is swapped back and the temp
    // directory is removed.
    run_time.shutdown();
    base::log::set_sink(previous);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(temp, ec);
  }
  template <class T>
  T on_run_time(boost::asio::awaitable<T> a) {
    // Spawns the coroutine on the fixture's two-thread run time and blocks the test thread until
    // it ends, unwrapping the join's outcome.
    return base::spawn(run_time.executor(), std::move(a)).join_blocking().value();
  }

  test_support::FakeEngine engine;
  test_support::FakeServer server;
  std::shared_ptr<base::log::CaptureSink> log;
  std::shared_ptr<base::log::Sink> previous;
  std::filesystem::path temp;
  ExecutionSettings settings;
  base::RunTime run_time{2};
};

// Only an integer exit code is one: a reply without it reports no success.
TEST_F(FakeEngineStepsTest, AWaitReplyWithoutAnIntegerStatusCodeIsAnEngineError) {
  struct Case {
    std::string reply;
    std::optional<std::int64_t> code;
  };
  // Only the first two replies carry an integer StatusCode, and a null Error beside one still
  // succeeds. A missing, null, string or fractional code must each end as an engine error.
  const std::vector<Case> cases = {
      {R"({"StatusCode":3})", 3},
      {R"({"StatusCode":0,"Error":null})", 0},
      {R"({})", std::nullopt},
      {R"({"Error":null})", std::nullopt},
      {R"({"StatusCode":null})", std::nullopt},
      {R"({"StatusCode":"0"})", std::nullopt},
      {R"({"StatusCode":1.5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case registers its own wait reply before the step runs.
    engine.on("POST", "/containers/c1/wait", EngineReply::json(200, c.reply));
    auto waited =
        on_run_time([&]() -> boost::asio::awaitable<base::Result<std::int64_t, ProviderError>> {
          auto context = co_await container_context("c1", settings);
          // A failed context is returned as the step's error, so `waited` reports it like a failed
          // wait.
          if (!context) co_return context.error();
          co_return co_await wait_for_exit(*context);
        }());
    if (c.code) {
      ASSERT_TRUE(waited) << waited.error().display();
      EXPECT_EQ(*waited, *c.code);
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().kind(), ProviderError::Kind::DockerApiError);
      // For every rejected reply, the error's text names the field it could not read.
      EXPECT_THAT(waited.error().display(), ::testing::HasSubstr("\"StatusCode\""));
    }
  }
}

// A logs request that fails ends like every other forwarding: both end marks, then the
// line that tells how it ended.
TEST_F(FakeEngineStepsTest, AFailedLogsRequestIsLoggedAsItsForwardingsEnd) {
  // The logs request gets a 500, so the forwarding fails at its start.
  engine.on("GET", "/containers/c1/logs", EngineReply::error(500, "logs are gone"));
  vornlib::ApiSession session{vornlib::ApiClient(run_time.executor(), server.base_url()), "t"};
  auto streamed = on_run_time(stream_container_logs(
      "c1", true, true, std::nullopt, JobBucket(session, 7, settings.bucket_delivery), settings));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind(), ProviderError::Kind::DockerApiError);
  // The failure still ends both keys with their end marks.
  EXPECT_TRUE(server.has_eof(7, "#stdout") && server.has_eof(7, "#stderr"));
  EXPECT_THAT(log->messages(base::log::Level::Info),
              ::testing::Contains(
                  ::testing::StartsWith("STDOUT & STDERR finished with: Err(DockerApiError(")));
}

}  // namespace
}  // namespace provider::execution
