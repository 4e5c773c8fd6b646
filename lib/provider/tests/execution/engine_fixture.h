// A command task's surroundings against the real engine (scripts/engine-up.sh: the test
// sees DOCKER_HOST and TEST_IMAGE): the task fixture, a temporary directory for the
// working directories, the containers a test made (removed at the end), and requests the
// test makes to the engine itself, outside the code under test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "engine/client.h"
#include "task_fixture.h"

namespace provider::execution::testing {

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// "GET", "POST" or "DELETE" on DOCKER_HOST, with a client of the awaiting coroutine's
// executor.
inline boost::asio::awaitable<base::Result<engine::Response, engine::EngineError>> engine_request(
    std::string method, std::string path, engine::Query query = {},
    std::optional<std::string> body = std::nullopt) {
  auto client = engine::Client::make(co_await boost::asio::this_coro::executor,
                                     engine::Settings::from_environment().value());
  engine::Request request{method == "GET"      ? engine::Method::Get
                          : method == "DELETE" ? engine::Method::Delete
                                               : engine::Method::Post,
                          std::move(path)};
  request.query = std::move(query);
  request.body = std::move(body);
  co_return co_await client->request(std::move(request));
}

class EngineTaskFixture : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    ASSERT_FALSE(env("DOCKER_HOST").empty()) << "DOCKER_HOST is not set: run under scripts/test.sh";
    image_ = env("TEST_IMAGE");
    ASSERT_FALSE(image_.empty());
    temp_ = std::filesystem::temp_directory_path() /
            ("vorn-engine-cmd-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(temp_);
  }
  void TearDown() override {
    for (const auto& name : made_) {
      // Best effort: a test may have removed its container already, and whatever is left
      // goes with the engine's folder at the end of the run.
      (void)engine("DELETE", "/containers/" + name, {{"force", "true"}});
    }
    TaskFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }

  // "GET", "POST" or "DELETE" on DOCKER_HOST, run to its end.
  base::Result<engine::Response, engine::EngineError> engine(
      const std::string& method, std::string path, engine::Query query = {},
      std::optional<std::string> body = std::nullopt) {
    return base::spawn(run_time.executor(),
                       engine_request(method, std::move(path), std::move(query), std::move(body)))
        .join_blocking()
        .value();
  }

  CommandTaskSettings settings() {
    auto s = quick();
    s.engine.temp_dir = temp_;
    // Deliveries to the job's keys wait milliseconds between tries, but outlast a short
    // outage of the server by far.
    s.engine.bucket_delivery.first_delay = std::chrono::milliseconds(10);
    s.engine.bucket_delivery.max_delay = std::chrono::milliseconds(100);
    s.engine.bucket_delivery.give_up_after = std::chrono::seconds(30);
    return s;
  }

  std::filesystem::path work_dir(const std::string& name) const {
    return temp_ / ("vorn-compute-" + std::to_string(::geteuid())) / ("_vorn_compute_" + name);
  }

  std::string image_;
  std::filesystem::path temp_;
  // Containers to remove at the end (names or ids).
  std::vector<std::string> made_;
};

}  // namespace provider::execution::testing
