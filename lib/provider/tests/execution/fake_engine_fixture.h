// A command task against the fake engine (tests/support): the task fixture, a temporary
// directory for the containers' working directories, the engine itself, and what the
// command sent as its result.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "task_fixture.h"
#include "test_support/fake_engine.h"

namespace provider::execution::testing {

// The head the engine gives an attach or exec start whose connection it takes over.
inline constexpr const char* kHijackedHead =
    "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
    "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

// A door the fake engine's thread waits at until the test opens it; opened at the latest
// when it goes, so that no engine thread is left waiting. A wait that has waited a minute
// (only in a broken test) gives false.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  bool wait() const {
    return future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  // Whether it opened within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const {
    return future_.wait_for(limit) == std::future_status::ready;
  }
  bool is_open() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

class FakeEngineTaskFixture : public TaskFixture {
 protected:
  // `name` begins the temporary directory's.
  explicit FakeEngineTaskFixture(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    TaskFixture::SetUp();
    temp_ = std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(temp_);
  }
  void TearDown() override {
    TaskFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }

  // Short timings, the working directories in the temporary one, the fake engine.
  CommandTaskSettings settings() const {
    auto s = quick();
    s.engine.temp_dir = temp_;
    s.engine.client.emplace();
    s.engine.client->socket_path = fake.socket_path();
    return s;
  }
  std::string sent_result() const { return results().empty() ? "" : results().back().body; }

  std::filesystem::path temp_;
  test_support::FakeEngine fake;

 private:
  std::string name_;
};

}  // namespace provider::execution::testing
