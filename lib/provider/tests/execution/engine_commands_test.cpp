// ListContainers, KillContainer and RemoveContainer against the real Docker Engine
// (scripts/engine-up.sh; the test sees DOCKER_HOST and TEST_IMAGE), each run as a command
// task whose one result and end marks reach the fake server, with heartbeats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/client.h"
#include "engine_fixture.h"
#include "json/reader.h"
#include "test_support/engine_peer.h"
#include "vornlib/api.h"
#include "vornlib/messages/queue.h"

namespace provider::execution::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vornlib::messages::DockerCommand;

// Fixture for commands against the real engine. It adds containers made directly through the
// engine, their inspection, the single result and the two end marks a finished command sends.
class EngineCommandsTest : public EngineTaskFixture {
 protected:
  // A container of the test image running `sleep`, started or only created.
  std::string make_container(const std::string& suffix, bool start) {
    // The name carries the process id and the test's suffix, so concurrent runs and the different
    // tests never share a container. It joins made_ before creation, so TearDown force-removes it
    // even when a later expectation fails.
    std::string name = "vorn-cmd-" + std::to_string(::getpid()) + "-" + suffix;
    made_.push_back(name);
    auto created = engine("POST", "/containers/create", {{"name", name}},
                          R"({"Image":")" + image_ + R"(","Cmd":["sleep","1000"]})");
    EXPECT_TRUE(created) << created.error().display();
    if (start) {
      auto started = engine("POST", "/containers/" + name + "/start");
      EXPECT_TRUE(started) << started.error().display();
    }
    // A failed create parses "{}" instead, so the caller gets an empty id rather than reading a
    // missing body.
    auto reply = json::parse(created ? created->body : "{}").value();
    const auto* id = reply.find("Id");
    return id ? id->as_string() : "";
  }

  json::Value inspect(const std::string& name) {
    auto reply = engine("GET", "/containers/" + name + "/json");
    EXPECT_TRUE(reply) << reply.error().display();
    // On a failed inspection, callers get an empty object, after the expectation above records the
    // error.
    return json::parse(reply ? reply->body : "{}").value();
  }

  // The one result's JSON body.
  json::Value only_result() {
    auto sent = results();
    EXPECT_EQ(sent.size(), 1u);
    // Parses "{}" when nothing was sent, so callers' lookups find nothing instead of indexing an
    // empty vector.
    return json::parse(sent.empty() ? "{}" : sent[0].body).value();
  }

  std::vector<std::string> end_marks() const {
    // Tests compare bucket_requests() to this exact list, so the count and the order (stdout
    // before stderr) both matter. The '#' is sent URL-encoded as %23.
    return {"PUT /buckets/7/%23stdout/eof", "PUT /buckets/7/%23stderr/eof"};
  }
};

std::vector<std::string> listed_ids(const json::Value& result) {
  std::vector<std::string> ids;
  // Walks result, Ok, Docker, containers with no null checks, so it expects an Ok result.
  const auto* list = result.find("result")->find("Ok")->find("Docker")->find("containers");
  for (const auto& c : list->as_array()) ids.push_back(c.find("container_id")->as_string());
  return ids;
}

TEST_F(EngineCommandsTest, ListContainersRunningOnlyOrAll) {
  std::string running = make_container("list-running", true);
  std::string created = make_container("list-created", false);

  // With false, only running containers are listed: the started one must appear, the merely
  // created one must not.
  auto outcome = run_task(task(DockerCommand{DockerCommand::ListContainers{false}}), settings());
  EXPECT_TRUE(outcome) << outcome.error().display();
  auto result = only_result();
  ASSERT_NE(result.find("result")->find("Ok"), nullptr) << results()[0].body;
  EXPECT_THAT(listed_ids(result), ::testing::Contains(running));
  EXPECT_THAT(listed_ids(result), ::testing::Not(::testing::Contains(created)));
  EXPECT_EQ(bucket_requests(), end_marks());
  EXPECT_GE(heartbeats().size(), 1u);

  server.clear_requests();
  outcome = run_task(task(DockerCommand{DockerCommand::ListContainers{true}}), settings());
  EXPECT_TRUE(outcome);
  result = only_result();
  // A superset, because the engine may list containers beyond this test's two.
  EXPECT_THAT(listed_ids(result), ::testing::IsSupersetOf({running, created}));
  // The summary of the running one, field by field, in the wire order.
  for (const auto& c :
       result.find("result")->find("Ok")->find("Docker")->find("containers")->as_array()) {
    if (c.find("container_id")->as_string() != running) continue;
    // Exactly six fields, with container_id first, checks the summary's wire order.
    ASSERT_EQ(c.as_object().size(), 6u);
    EXPECT_EQ(c.as_object()[0].key, "container_id");
    // As the engine names it: Podman stores an unqualified name as "docker.io/...".
    EXPECT_EQ(c.find("image")->as_string(),
              test_support::engine_is_podman() ? "docker.io/" + image_ : image_);
    EXPECT_EQ(c.find("command")->as_string(), "sleep 1000");
    EXPECT_GT(c.find("created")->number_as_double(), 1.6e9);
    EXPECT_THAT(c.find("status")->as_string(), ::testing::StartsWith("Up"));
    ASSERT_EQ(c.find("names")->as_array().size(), 1u);
    // The engine lists names with a leading slash.
    EXPECT_EQ(c.find("names")->as_array()[0].as_string(),
              "/vorn-cmd-" + std::to_string(::getpid()) + "-list-running");
  }
  EXPECT_EQ(bucket_requests(), end_marks());
}

TEST_F(EngineCommandsTest, KillContainerWithAndWithoutSignal) {
  // Runs once with SIGKILL and once with no signal, each on a fresh container.
  for (std::optional<std::string> signal :
       {std::optional<std::string>("SIGKILL"), std::optional<std::string>()}) {
    SCOPED_TRACE(signal.value_or("default signal"));
    server.clear_requests();
    std::string id = make_container(signal ? "kill-sig" : "kill-default", true);
    auto outcome =
        run_task(task(DockerCommand{DockerCommand::KillContainer{id, signal}}), settings());
    EXPECT_TRUE(outcome) << outcome.error().display();
    // The whole body is compared, so the version and the absence of any other field are checked
    // too.
    EXPECT_EQ(results()[0].body,
              R"({"version":"V023","result":{"Ok":{"Docker":{"type":"KillContainer"}}}})");
    EXPECT_EQ(bucket_requests(), end_marks());
    EXPECT_EQ(*inspect(id).find("State")->find("Running")->if_bool(), false);
    // The kill left its working directory empty: nothing of it stays behind.
    EXPECT_FALSE(fs::exists(work_dir(id)));
  }
}

TEST_F(EngineCommandsTest, RemoveContainerNeedsForceWhileRunning) {
  std::string id = make_container("remove", true);
  auto refused =
      run_task(task(DockerCommand{DockerCommand::RemoveContainer{id, false}}), settings());
  EXPECT_TRUE(refused);
  auto result = only_result();
  auto err = result.find("result")->find("Err");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(
      err->as_string(),
      ::testing::StartsWith("Docker Engine responded with status code " +
                            std::to_string(test_support::removal_of_a_running_container_status())));
  // The refused removal left the container running.
  EXPECT_TRUE(inspect(id).find("State")->find("Running")->as_bool());

  server.clear_requests();
  auto removed =
      run_task(task(DockerCommand{DockerCommand::RemoveContainer{id, true}}), settings());
  EXPECT_TRUE(removed);
  EXPECT_EQ(results()[0].body,
            R"({"version":"V023","result":{"Ok":{"Docker":{"type":"RemoveContainer"}}}})");
  EXPECT_TRUE(bucket_requests().empty());  // no end marks for a removal
  auto gone = engine("GET", "/containers/" + id + "/json");
  ASSERT_FALSE(gone);
  // After the forced removal, inspection of the id gets a 404.
  EXPECT_EQ(gone.error().status_code(), 404u);
}

// A container that does not exist fails at the context's inspection: nothing is killed or
// removed, no mark is sent, and the working directory made for the name, left empty, goes.
TEST_F(EngineCommandsTest, MissingContainer) {
  const std::string name = "vorn-missing-" + std::to_string(::getpid());
  // Both commands run on the same missing name, each from a cleared request record.
  for (const auto& command : {DockerCommand{DockerCommand::KillContainer{name, std::nullopt}},
                              DockerCommand{DockerCommand::RemoveContainer{name, true}}}) {
    SCOPED_TRACE(std::string(command.case_name()));
    server.clear_requests();
    auto outcome = run_task(task(command), settings());
    EXPECT_TRUE(outcome);
    auto result = only_result();
    auto err = result.find("result")->find("Err");
    ASSERT_NE(err, nullptr);
    // Compares the full text: status 404 and the engine's own message, which the helper gives per
    // engine.
    EXPECT_EQ(err->as_string(), "Docker Engine responded with status code 404: " +
                                    test_support::no_such_container(name));
    EXPECT_TRUE(bucket_requests().empty());
    EXPECT_FALSE(fs::exists(work_dir(name)));
  }
}

// The whole road: a command taken from the fake server's queue runs against the engine,
// with heartbeats while it runs, and its one result reaches the server.
TEST_F(EngineCommandsTest, CommandFromTheQueueRunsAndReportsOnce) {
  std::string id = make_container("queue", true);
  // Command id 41 and bucket 7 come in through the queue; bucket 7 is the one end_marks() expects.
  server.queue_commands({R"({"command_id":41,"cluster_name":"c1","node_name":"node-a",)"
                         R"("bucket_id":7,"command":{"Docker":{"version":"V027",)"
                         R"("type":"KillContainer","container":")" +
                         id + R"(","signal":null}}})"});
  auto fetched =
      base::spawn(run_time.executor(),
                  vornlib::get_command_from_queue(session(), base::Uuid::parse(kNodeId).value()))
          .join_blocking()
          .value();
  ASSERT_TRUE(fetched) << fetched.error().display();
  ASSERT_TRUE(fetched->content.context);
  const auto& context = *fetched->content.context;
  // Built from the fetched context, so the node, command, command id and bucket all travel through
  // the queue.
  worker::CommandTask t{session(),          context.node_name,
                        context.command,    base::Uuid::parse(kNodeId).value(),
                        context.command_id, context.bucket_id};
  auto s = settings();
  // A 1 ms interval guarantees at least one heartbeat while the kill runs.
  s.heartbeat_interval = std::chrono::milliseconds(1);
  auto outcome = run_task(std::move(t), s);
  EXPECT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].body,
            R"({"version":"V023","result":{"Ok":{"Docker":{"type":"KillContainer"}}}})");
  EXPECT_GE(heartbeats().size(), 1u);
  // The heartbeat is authorized with the session's bearer token.
  EXPECT_EQ(heartbeats()[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(bucket_requests(), end_marks());
  // The kill taken from the queue really stopped the container.
  EXPECT_FALSE(inspect(id).find("State")->find("Running")->as_bool());
}

}  // namespace
}  // namespace provider::execution::testing
