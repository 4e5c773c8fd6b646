// The typed readings of the engine's replies, on the replies the Docker Engine 20.10 and
// Podman 4.3 give (each written down from a real one), and the process list's reading
// through the fake engine, which asks Podman a second time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "engine/api.h"
#include "engine/replies.h"
#include "test_support/fake_engine.h"
#include "test_support/run.h"

namespace engine {
namespace {

using test_support::EngineReply;

TEST(ExecInspectionTest, RunningIsTheEnd) {
  // Docker, while the exec runs: no ExitCode worth reading.
  auto docker = read_exec_inspection(
      R"({"ID":"e1","Running":true,"ExitCode":null,"ProcessConfig":{"tty":false},)"
      R"("OpenStdin":true,"OpenStderr":true,"OpenStdout":true,"ContainerID":"c1","Pid":4242})");
  ASSERT_TRUE(docker);
  EXPECT_TRUE(docker->running);
  EXPECT_EQ(docker->exit_code, std::nullopt);
  EXPECT_EQ(docker->pid, 4242);
  EXPECT_EQ(docker->container_id, "c1");
  EXPECT_EQ(docker->tty, false);
  EXPECT_TRUE(docker->open_stdin && docker->open_stdout && docker->open_stderr);

  // Podman, while the exec runs: "ExitCode" 0 is there all the same.
  auto podman = read_exec_inspection(
      R"({"CanRemove":false,"ContainerID":"c1","DetachKeys":"","ExitCode":0,"ID":"e1",)"
      R"("OpenStderr":true,"OpenStdin":false,"OpenStdout":true,"Running":true,"Pid":3486,)"
      R"("ProcessConfig":{"arguments":["30"],"entrypoint":"sleep","privileged":false,)"
      R"("tty":false,"user":""}})");
  ASSERT_TRUE(podman);
  EXPECT_TRUE(podman->running);
  EXPECT_EQ(podman->exit_code, 0);
  EXPECT_EQ(podman->pid, 3486);

  // Ended; a Pid of 0 (an exec not started) is none.
  auto ended = read_exec_inspection(R"({"Running":false,"ExitCode":126,"Pid":0})");
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->running);
  EXPECT_EQ(ended->exit_code, 126);
  EXPECT_EQ(ended->pid, std::nullopt);
  EXPECT_EQ(ended->tty, std::nullopt);

  auto broken = read_exec_inspection("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EngineError::Kind::Decode);
}

TEST(ProcessIdsTest, TheColumnOfItsTitle) {
  const std::string docker =
      R"({"Processes":[["root","4242","4221","0","10:01","?","00:00:00","sleep 30"],)"
      R"(["root","4300","4221","0","10:01","?","00:00:00","cat"]],)"
      R"("Titles":["UID","PID","PPID","C","STIME","TTY","TIME","CMD"]})";
  auto ids = read_process_ids(docker, "PID");
  ASSERT_TRUE(ids);
  ASSERT_TRUE(*ids);
  EXPECT_THAT(**ids, ::testing::ElementsAre(4242, 4300));

  // Podman's default list: one title for all its columns, the container's own numbers.
  const std::string podman = R"({"Processes":[["1 root     sleep 60"],["7 root     sleep 30"]],)"
                             R"("Titles":["PID   USER     COMMAND"]})";
  auto none = read_process_ids(podman, "PID");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto host = read_process_ids(R"({"Processes":[["3417"],["3486"]],"Titles":["HPID"]})", "HPID");
  ASSERT_TRUE(host && *host);
  EXPECT_THAT(**host, ::testing::ElementsAre(3417, 3486));

  // A container without processes; an entry that is no number is passed over.
  auto empty = read_process_ids(R"({"Processes":null,"Titles":["PID"]})", "PID");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  auto odd =
      read_process_ids(R"({"Processes":[["x"],[" 5"],[],[7],["8"]],"Titles":["PID"]})", "PID");
  ASSERT_TRUE(odd && *odd);
  EXPECT_THAT(**odd, ::testing::ElementsAre(8));

  auto broken = read_process_ids(R"({"Titles":["PID"]})", "PID");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EngineError::Kind::Decode);
}

TEST(PullProgressTest, EveryFieldOfARecord) {
  auto docker = read_pull_progress(
      R"({"status":"Downloading","progressDetail":{"current":32768,"total":1068881},)"
      R"("progress":"[=>    ]  32.77kB/1.069MB","id":"a8a972650229"})");
  ASSERT_TRUE(docker);
  EXPECT_EQ(*docker, (PullProgress{"Downloading", "a8a972650229", "[=>    ]  32.77kB/1.069MB",
                                   32768, 1068881}));

  // Podman's: no rendering, no numbers.
  auto podman =
      read_pull_progress(R"({"status":"Pulling fs layer","progressDetail":{},"id":"a8a9"})");
  ASSERT_TRUE(podman);
  EXPECT_EQ(*podman,
            (PullProgress{"Pulling fs layer", "a8a9", std::nullopt, std::nullopt, std::nullopt}));

  auto failed = read_pull_progress(R"({"error":"manifest unknown","errorDetail":{}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Stream);
  EXPECT_EQ(failed.error().message(), "manifest unknown");
}

// The host's numbers of a container's processes: the Docker Engine's default list has
// them; Podman's is asked again with ps_args=hpid.
// The stat of a symbolic link /out/link -> /etc/passwd, as each engine gives it: Podman names
// the link's target, and both set the link's type bit.
TEST(PathStatTest, ALinkIsToldByItsMode) {
  // {"name":"link","size":11,"mode":134218239,"mtime":"2026-12-17T19:30:27.727164709Z",
  //  "linkTarget":"/etc/passwd"}
  auto docker = read_path_stat(
      "eyJuYW1lIjoibGluayIsInNpemUiOjExLCJtb2RlIjoxMzQyMTgyMzksIm10aW1lIjoiMjAyNi0xMi0xN1Qx"
      "OTozMDoyNy43MjcxNjQ3MDlaIiwibGlua1RhcmdldCI6Ii9ldGMvcGFzc3dkIn0=");
  ASSERT_TRUE(docker) << docker.error().display();
  EXPECT_EQ(docker->name, "link");
  EXPECT_EQ(docker->link_target, "/etc/passwd");
  EXPECT_TRUE(docker->is_link());
  // {"name":"passwd","size":11,"mode":134218239,"mtime":"2026-12-17T19:30:25.043164709Z",
  //  "isDir":false,"linkTarget":"/etc/passwd"}
  auto podman = read_path_stat(
      "eyJuYW1lIjoicGFzc3dkIiwic2l6ZSI6MTEsIm1vZGUiOjEzNDIxODIzOSwibXRpbWUiOiIyMDI2LTEyLTE3"
      "VDE5OjMwOjI1LjA0MzE2NDcwOVoiLCJpc0RpciI6ZmFsc2UsImxpbmtUYXJnZXQiOiIvZXRjL3Bhc3N3ZCJ9");
  ASSERT_TRUE(podman) << podman.error().display();
  EXPECT_EQ(podman->name, "passwd");
  EXPECT_TRUE(podman->is_link());
  // A regular file, 0644: {"name":"r.bin","size":2,"mode":420,"linkTarget":""}, unpadded.
  auto file =
      read_path_stat("eyJuYW1lIjoici5iaW4iLCJzaXplIjoyLCJtb2RlIjo0MjAsImxpbmtUYXJnZXQiOiIifQ");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->mode, 420u);
  EXPECT_FALSE(file->is_link());

  for (const char* bad : {"not base64!", "eyJu", "WzFd" /* [1] */, "A"}) {
    SCOPED_TRACE(bad);
    auto read = read_path_stat(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode);
  }
}

TEST(ProcessIdsTest, AskedOfEitherEngine) {
  test_support::FakeEngine fake("1.41");
  boost::asio::io_context io;
  Settings settings;
  settings.socket_path = fake.socket_path();
  auto client = *Client::make(io.get_executor(), settings);
  auto ask = [&](const char* container) {
    return test_support::run(io, container_process_ids(client, container));
  };

  fake.on(
      "GET", "/containers/d1/top",
      EngineReply::json(200, R"({"Titles":["UID","PID","CMD"],"Processes":[["root","42","sh"]]})"));
  auto docker = ask("d1");
  ASSERT_TRUE(docker) << docker.error().display();
  EXPECT_THAT(*docker, ::testing::ElementsAre(42));
  EXPECT_EQ(fake.requests("GET", "/containers/d1/top").size(), 1u);

  fake.on("GET", "/containers/p1/top", [](const test_support::EngineRequest& request) {
    if (request.query_value("ps_args") == "hpid") {
      return EngineReply::json(200, R"({"Titles":["HPID"],"Processes":[["3486"]]})");
    }
    return EngineReply::json(
        200, R"({"Titles":["PID   USER     COMMAND"],"Processes":[["1 root sh"]]})");
  });
  auto podman = ask("p1");
  ASSERT_TRUE(podman) << podman.error().display();
  EXPECT_THAT(*podman, ::testing::ElementsAre(3486));

  fake.on("GET", "/containers/s1/top", EngineReply::error(409, "Container s1 is not running"));
  auto stopped = ask("s1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), EngineError::Kind::Status);
  EXPECT_EQ(stopped.error().status_code(), 409u);
}

}  // namespace
}  // namespace engine
