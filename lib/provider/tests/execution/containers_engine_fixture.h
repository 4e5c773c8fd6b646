// The containers' tests against a real engine (scripts/engine-up.sh or podman-up.sh:
// DOCKER_HOST, TEST_IMAGE, the loopback registries): the engine fixture with one command
// run as a task and its one result read, a container description and creation, exec
// creation, and the oracle of output that must arrive whole.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"
#include "json/reader.h"

namespace provider::execution::testing {

using vornlib::messages::ContainerDesc;
using vornlib::messages::DockerCommand;
using vornlib::messages::ExecDesc;

class ContainersEngineTest : public EngineTaskFixture {
 protected:
  json::Value inspect(const std::string& what) {
    auto reply = engine("GET", what);
    return json::parse(reply ? reply->body : "{}").value();
  }

  // Runs one command as a task on `bucket`; the "result" object of its one result.
  json::Value run(DockerCommand command, std::uint64_t bucket = kBucketId,
                  std::optional<CommandTaskSettings> with = std::nullopt) {
    server.clear_requests();
    auto t = task(std::move(command));
    t.bucket_id = bucket;
    auto outcome = run_task(std::move(t), with ? *with : settings());
    EXPECT_TRUE(outcome) << outcome.error().display();
    return result_of();
  }

  ContainerDesc desc(std::vector<std::string> command) {
    ContainerDesc d;
    d.image = image_;
    d.runtime = "runc";
    d.command = std::move(command);
    d.host_config.network_mode = "none";
    d.attach_stdout = d.attach_stderr = true;
    d.name = "vorn-ct-" + std::to_string(::getpid()) + "-" + std::to_string(made_.size()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return d;
  }
  // CreateContainer through the executor; the new id.
  std::string create(ContainerDesc d) {
    auto result = run(DockerCommand{DockerCommand::CreateContainer{std::move(d)}});
    const auto* docker = ok(result);
    EXPECT_NE(docker, nullptr) << err(result);
    std::string id = docker ? docker->find("container_id")->as_string() : "";
    if (!id.empty()) made_.push_back(id);
    return id;
  }
  // CreateExec through the executor, attached to both outputs; the new exec's id.
  std::string create_exec(const std::string& container, bool stdin, bool tty,
                          std::vector<std::string> command, std::uint64_t bucket) {
    ExecDesc e;
    e.container = container;
    e.attach_stdin = stdin;
    e.attach_stdout = e.attach_stderr = true;
    e.tty = tty;
    e.command = std::move(command);
    auto created = run(DockerCommand{DockerCommand::CreateExec{e}}, bucket);
    const auto* docker = ok(created);
    EXPECT_NE(docker, nullptr) << err(created);
    return docker ? docker->find("exec_id")->as_string() : "";
  }
  json::Value start(const std::string& id, bool detach = false,
                    std::optional<CommandTaskSettings> with = std::nullopt) {
    return run(DockerCommand{DockerCommand::StartContainer{id, detach}}, kBucketId, with);
  }
  // The pulls that follow count on the image being absent: removed now, or never there
  // (the engine's 404).
  void remove_image(const std::string& name) {
    auto removed = engine("DELETE", "/images/" + name, {{"force", "true"}});
    EXPECT_TRUE(removed || removed.error().status_code() == 404) << removed.error().display();
  }
  bool logged_anywhere(std::string_view text) const {
    for (const auto& m : log->messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The oracle under faults: an Ok result with every byte of both keys in order and one
  // end mark after each; or, unless `must_succeed`, an Err result that names a key, with
  // what did arrive of each key a beginning of what was written.
  void expect_whole_or_failed(const json::Value& result, std::uint64_t bucket,
                              const std::string& wanted_out, const std::string& wanted_err,
                              bool must_succeed = true) {
    if (ok(result) != nullptr || must_succeed) {
      ASSERT_NE(ok(result), nullptr) << err(result);
      EXPECT_EQ(server.whole_key_mismatch(bucket, "#stdout", wanted_out), "");
      EXPECT_EQ(server.whole_key_mismatch(bucket, "#stderr", wanted_err), "");
      return;
    }
    EXPECT_THAT(err(result), ::testing::MatchesRegex(".*'#std(out|err)'.*")) << err(result);
    EXPECT_THAT(wanted_out, ::testing::StartsWith(server.content(bucket, "#stdout")));
    EXPECT_THAT(wanted_err, ::testing::StartsWith(server.content(bucket, "#stderr")));
  }
};

// A script that writes `lines` numbered lines to stdout and to stderr in turn, `pause`
// seconds apart; and what either stream then holds.
inline std::string printer(int lines, std::string_view pause = "0") {
  return fmt::format(
      "i=0; while [ $i -lt {} ]; do echo out-$i; echo err-$i >&2; sleep {}; i=$((i+1)); done",
      lines, pause);
}
inline std::string printed(std::string_view stream, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += fmt::format("{}-{}\n", stream, i);
  return out;
}

}  // namespace provider::execution::testing
