// The real engine beside the fake server for the job-file commands and the clean-up:
// containers of the test image running a script, the engine's own view of them
// (inspection, archive download), and a command's outcome as its result says it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "engine_fixture.h"
#include "json/reader.h"
#include "vornlib/messages/command.h"

namespace provider::execution::testing {

class FilesFixture : public EngineTaskFixture {
 protected:
  // A container of the test image running `script` with sh, with these labels; started
  // and waited for when `run`. Its id.
  std::string make_container(const std::string& script, bool run = true,
                             const std::string& labels = "{}") {
    auto created = engine("POST", "/containers/create", {},
                          R"({"Image":")" + image_ + R"(","Cmd":["sh","-c",)" + quote(script) +
                              R"(],"Labels":)" + labels + "}");
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return "";
    std::string id = json::parse(created->body).value().find("Id")->as_string();
    made_.push_back(id);
    if (run) {
      EXPECT_TRUE(engine("POST", "/containers/" + id + "/start"));
      EXPECT_TRUE(engine("POST", "/containers/" + id + "/wait"));
    }
    return id;
  }

  json::Value inspect(const std::string& id) {
    auto reply = engine("GET", "/containers/" + id + "/json");
    return json::parse(reply ? reply->body : "{}").value();
  }
  bool exists(const std::string& id) {
    return engine("GET", "/containers/" + id + "/json").has_value();
  }

  // The engine's archive of `path` in the container, or nothing when it has none.
  std::optional<std::string> archive_of(const std::string& id, const std::string& path) {
    auto reply = engine("GET", "/containers/" + id + "/archive", {{"path", path}});
    if (!reply) return std::nullopt;
    return reply->body;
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
    auto body = json::parse(sent[0].body).value();
    const auto* result = body.find("result");
    if (const auto* err = result->find("Err")) return "Err: " + err->as_string();
    return "Ok";
  }

  static std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
};

}  // namespace provider::execution::testing
