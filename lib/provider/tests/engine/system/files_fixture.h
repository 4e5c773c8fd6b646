// The real engine beside the fake server for the job-file commands: containers of the
// test image made by the test itself, removed at the end, and the engine's own view of
// them (inspection, archive download).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/engine/docker/client.h"
#include "task_fixture.h"
#include "vornlib/json/reader.h"

namespace provider::engine::system::testing {

class FilesFixture : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    const char* host = std::getenv("DOCKER_HOST");
    const char* image = std::getenv("TEST_IMAGE");
    ASSERT_TRUE(host != nullptr && *host != '\0') << "DOCKER_HOST is not set: run under "
                                                     "scripts/test.sh";
    ASSERT_TRUE(image != nullptr && *image != '\0');
    image_ = image;
    temp_ = std::filesystem::temp_directory_path() /
            ("vorn-files-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(temp_);
  }
  void TearDown() override {
    for (const auto& id : made_) {
      docker::Request removal{docker::Method::Delete, "/containers/" + id};
      removal.query = {{"force", "true"}};
      (void)engine(std::move(removal));
    }
    TaskFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }

  // One request of the test's own, outside the code under test.
  base::Result<docker::Response, docker::EngineError> engine(docker::Request request) {
    auto run = [](docker::Request r)
        -> boost::asio::awaitable<base::Result<docker::Response, docker::EngineError>> {
      auto client = docker::Client::make(co_await boost::asio::this_coro::executor,
                                         docker::Settings::from_environment().value());
      co_return co_await client->request(std::move(r));
    };
    return base::spawn(run_time.executor(), run(std::move(request))).join_blocking().value();
  }

  // A container of the test image running `script` with sh; started and waited for when
  // `run`. Its id.
  std::string make_container(const std::string& script, bool run = true,
                             const std::string& labels = "{}") {
    docker::Request create{docker::Method::Post, "/containers/create"};
    create.body = R"({"Image":")" + image_ + R"(","Cmd":["sh","-c",)" + quote(script) +
                  R"(],"Labels":)" + labels + "}";
    auto created = engine(std::move(create));
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return "";
    std::string id = vornlib::json::parse(created->body).value().find("Id")->as_string();
    made_.push_back(id);
    if (run) {
      EXPECT_TRUE(engine({docker::Method::Post, "/containers/" + id + "/start"}));
      EXPECT_TRUE(engine({docker::Method::Post, "/containers/" + id + "/wait"}));
    }
    return id;
  }

  vornlib::json::Value inspect(const std::string& id) {
    auto reply = engine({docker::Method::Get, "/containers/" + id + "/json"});
    return vornlib::json::parse(reply ? reply->body : "{}").value();
  }
  bool exists(const std::string& id) {
    return engine({docker::Method::Get, "/containers/" + id + "/json"}).has_value();
  }

  // The engine's archive of `path` in the container, or nothing when it has none.
  std::optional<std::string> archive_of(const std::string& id, const std::string& path) {
    docker::Request download{docker::Method::Get, "/containers/" + id + "/archive"};
    download.query = {{"path", path}};
    auto reply = engine(std::move(download));
    if (!reply) return std::nullopt;
    return reply->body;
  }

  CommandTaskSettings settings() {
    auto s = quick();
    s.engine.temp_dir = temp_;
    return s;
  }

  // Runs `command` as a command task: "Ok", or "Err: " and the error text of its one
  // result. The requests of earlier commands are forgotten first.
  std::string outcome_of(vornlib::messages::DockerCommand command) {
    server.clear_requests();
    auto done = run_task(task(std::move(command)), settings());
    EXPECT_TRUE(done) << done.error().display();
    auto sent = results();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return "";
    auto body = vornlib::json::parse(sent[0].body).value();
    const auto* result = body.find("result");
    if (const auto* err = result->find("Err")) return "Err: " + err->as_string();
    return "Ok";
  }

  std::filesystem::path work_dir(const std::string& container) const {
    return temp_ / ("vorn-compute-" + std::to_string(::geteuid())) / ("_vorn_compute_" + container);
  }

  static std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::string image_;
  std::filesystem::path temp_;
  std::vector<std::string> made_;
};

}  // namespace provider::engine::system::testing
