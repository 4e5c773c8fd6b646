// The typed readings of the engine's replies, on the replies the Docker Engine 20.10 and
// Podman 4.3 give (each written down from a real one; the container records are kept
// whole in replies/), and, through the fake engine, the process list's reading, which asks
// Podman a second time, and the inspection's telling of Podman.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/replies.h"
#include "test_support/built_file.h"
#include "test_support/fake_engine.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace engine {
namespace {

using test_support::EngineReply;

// A reply recorded from a real engine: "docker-…" or "podman-…".
std::string recorded(const std::string& name) {
  auto text = test_support::read_file(
      std::filesystem::path(test_support::built_file(VORN_REPLIES_DIR)) / (name + ".json"));
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

using Labels = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The labels the agent gives a container, as both engines list them back (sorted).
const Labels kMadeLabels = {{"auto_remove", "true"},
                            {"org.test.purpose", "vorn-tests"},
                            {"vorncompute", "true"},
                            {"vorncompute.attach_stderr", "false"},
                            {"vorncompute.attach_stdin", "true"},
                            {"vorncompute.attach_stdout", "true"},
                            {"vorncompute.stdin_once", "true"}};

TEST(ContainerInspectionTest, RecordedReplies) {
  using Config = ContainerInspection::Config;
  using State = ContainerInspection::State;
  struct Case {
    std::string reply;
    std::string id;
    std::string name;
    Config config;
    State state;
  };
  const std::string docker = "6251bf4a0a66a7b8372c1f4a5e39682b7734e196572bd2d1dbbd111a8d6adc3d";
  const std::string podman = "abba61ac2351a9edb80a88d961b6c8af2bff3a015db68f376f5b399ec74a98dc";
  // Made with stdin and stdout attached, stdin closed once: the Docker Engine gives the
  // flags back as they were made, Podman gives them all false.
  const Config made{true, true, false, false, true, kMadeLabels};
  const Config podman_made{false, false, false, false, false, kMadeLabels};
  const std::vector<Case> cases = {
      {"docker-inspect-created", docker, "/rec-docker", made,
       State{"created", "0001-01-01T00:00:00Z"}},
      {"docker-inspect-exited", docker, "/rec-docker", made,
       State{"exited", "2026-12-17T20:43:44.575010491Z"}},
      {"podman-inspect-created", podman, "/rec-podman", podman_made,
       State{"created", "0001-01-01T00:00:00Z"}},
      {"podman-inspect-exited", podman, "/rec-podman", podman_made,
       State{"exited", "2026-12-17T20:43:49.399347897Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string body = recorded(c.reply);
    auto read = read_container_inspection(body);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->id, c.id);
    EXPECT_EQ(read->name, c.name);
    EXPECT_EQ(read->config, c.config);
    EXPECT_EQ(read->state, c.state);
    EXPECT_EQ(read->raw, body);
    EXPECT_EQ(read->config->label("vorncompute.attach_stdin"), "true");
    EXPECT_EQ(read->config->label("missing"), std::nullopt);
  }
}

TEST(ContainerInspectionTest, PartsOfTheWrongKind) {
  using Config = ContainerInspection::Config;
  struct Case {
    std::string reply;
    std::optional<Config> config;
    std::optional<ContainerInspection::State> state;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, std::nullopt},
      {R"({"Config":null,"State":"exited"})", std::nullopt, std::nullopt},
      {R"({"Config":{"AttachStdin":"true","Tty":1,"Labels":["a"]},"State":{}})", Config{},
       ContainerInspection::State{}},
      // A label that is no text is there without a value; the first of a key counts.
      {R"({"Config":{"Labels":{"a":1,"b":"x","a":"y"}},"State":{"FinishedAt":7}})",
       Config{false, false, false, false, false, {{"a", std::nullopt}, {"b", "x"}, {"a", "y"}}},
       ContainerInspection::State{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto read = read_container_inspection(c.reply);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->config, c.config);
    EXPECT_EQ(read->state, c.state);
    EXPECT_EQ(read->id, "");
    if (read->config) {
      EXPECT_EQ(read->config->label("a"), std::nullopt);
    }
  }
  for (const char* bad : {"", "{", "not json", "{\"Config\":{}} x"}) {
    SCOPED_TRACE(bad);
    auto read = read_container_inspection(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode);
    EXPECT_THAT(read.error().display(),
                ::testing::HasSubstr("the container inspection is not JSON: "));
  }
}

// The log's settings as each engine's inspection gives them: the Docker Engine's driver
// and options as the container was made (a driver's own defaults not shown), Podman's
// compatible one "json-file" without options whatever its driver, its own one the driver
// and "Size".
TEST(ContainerInspectionTest, TheLogsSettings) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string reply;
    InspectedLogConfig config;
  };
  const std::vector<Case> cases = {
      {"docker-inspect-created", {"json-file", {}, std::nullopt}},
      {"docker-inspect-bounded-log",
       {"json-file", Options{{"max-file", "1"}, {"max-size", "256k"}}, std::nullopt}},
      {"docker-inspect-local-log", {"local", Options{{"compress", "false"}}, std::nullopt}},
      {"podman-inspect-created", {"json-file", {}, std::nullopt}},
      {"podman-inspect-bounded-log", {"json-file", {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto read = read_container_inspection(recorded(c.reply));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->log_config, c.config);
  }
  auto bounded = read_container_inspection(recorded("docker-inspect-bounded-log"));
  EXPECT_EQ(bounded->log_config->option("max-size"), "256k");
  EXPECT_EQ(bounded->log_config->option("compress"), std::nullopt);

  const std::vector<Case> own = {
      {"podman-libpod-inspect-created", {"k8s-file", {}, "0B"}},
      {"podman-libpod-inspect-bounded-log", {"k8s-file", {}, "256kB"}},
  };
  for (const auto& c : own) {
    SCOPED_TRACE(c.reply);
    auto read = read_libpod_log_config(recorded(c.reply));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, c.config);
  }

  // Parts of the wrong kind: no settings, or those of the right kind only.
  const std::vector<std::pair<std::string, std::optional<InspectedLogConfig>>> odd = {
      {R"({})", std::nullopt},
      {R"({"HostConfig":{"LogConfig":null}})", std::nullopt},
      {R"({"HostConfig":{"LogConfig":{}}})", InspectedLogConfig{}},
      {R"({"HostConfig":{"LogConfig":{"Type":7,"Config":{"a":"1","b":2},"Size":0}}})",
       InspectedLogConfig{"", Options{{"a", "1"}}, std::nullopt}},
  };
  for (const auto& [reply, config] : odd) {
    SCOPED_TRACE(reply);
    auto read = read_container_inspection(reply);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->log_config, config);
  }
  for (const char* bad : {"{}", R"({"HostConfig":{}})", "not json"}) {
    SCOPED_TRACE(bad);
    auto read = read_libpod_log_config(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode);
  }
}

// Podman is told by the head of its replies ("Libpod-Api-Version"), not by their bodies:
// the client knows it from the container's inspection, without a ping. Its own inspection
// is asked at its own path, which the Docker Engine does not have.
TEST(ContainerInspectionTest, PodmanIsToldByItsReplysHead) {
  test_support::FakeEngine fake("1.41");
  boost::asio::io_context io;
  Settings settings;
  settings.socket_path = fake.socket_path();
  settings.api_version = "1.41";  // no negotiation: the inspection's is the first head

  auto podman = EngineReply::json(200, recorded("podman-inspect-bounded-log"));
  podman.headers.emplace_back("Libpod-Api-Version", "4.3.1");
  fake.on("GET", "/containers/p1/json", podman);
  fake.on("GET", "/libpod/containers/p1/json",
          EngineReply::json(200, recorded("podman-libpod-inspect-bounded-log")));
  fake.on("GET", "/containers/d1/json", EngineReply::json(200, recorded("docker-inspect-created")));
  fake.on("GET", "/containers/b1/json",
          EngineReply::json(200, recorded("podman-inspect-bounded-log")));

  struct Case {
    const char* container;
    bool podman;
  };
  for (const Case c : {Case{"p1", true}, Case{"d1", false}, Case{"b1", false}}) {
    SCOPED_TRACE(c.container);
    auto client = *Client::make(io.get_executor(), settings);
    auto inspected = test_support::run(io, inspect_container(client, c.container));
    ASSERT_TRUE(inspected) << inspected.error().display();
    auto told = test_support::run(io, client.is_podman());
    ASSERT_TRUE(told) << told.error().display();
    EXPECT_EQ(*told, c.podman);
  }
  EXPECT_EQ(fake.pings(), 0u);

  auto client = *Client::make(io.get_executor(), settings);
  auto own = test_support::run(io, inspect_libpod_log_config(client, "p1"));
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->size, "256kB");
  auto none = test_support::run(io, inspect_libpod_log_config(client, "d1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status_code(), 404u);
}

TEST(ContainerListTest, RecordedRepliesAndBadOnes) {
  struct Case {
    std::string reply;
    std::vector<ListedContainer> containers;
  };
  const std::vector<Case> cases = {
      {recorded("docker-list"),
       {ListedContainer{"6251bf4a0a66a7b8372c1f4a5e39682b7734e196572bd2d1dbbd111a8d6adc3d",
                        std::vector<std::string>{"/rec-docker"}, "vorn-test/busybox:1",
                        "sh -c 'exit 3'", "Exited (3) Less than a second ago", 1797540222}}},
      {recorded("podman-list"),
       {ListedContainer{"abba61ac2351a9edb80a88d961b6c8af2bff3a015db68f376f5b399ec74a98dc",
                        std::vector<std::string>{"/rec-podman"}, "docker.io/vorn-test/busybox:1",
                        "sh -c exit 3", "Exited (3) 1 second ago", 1797540228}}},
      {"[]", {}},
      // Missing fields and fields of the wrong kind read as empty; no Names is told from
      // an empty list.
      {R"([{},{"Id":5,"Names":["/a",1,"/b"],"Created":-3},{"Names":[],"Created":1.5}])",
       {ListedContainer{},
        ListedContainer{std::nullopt, std::vector<std::string>{"/a", "/b"}, "", "", "", -3},
        ListedContainer{std::nullopt, std::vector<std::string>{}, "", "", "", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto read = read_container_list(c.reply);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->containers, c.containers);
    EXPECT_EQ(read->raw, c.reply);
  }
  for (const char* bad : {"", "{}", "null", "[", "[] []"}) {
    SCOPED_TRACE(bad);
    auto read = read_container_list(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode);
    EXPECT_THAT(read.error().display(),
                ::testing::HasSubstr("the container list is not a JSON array: "));
  }
}

TEST(WaitReplyTest, RecordedRepliesAndBadOnes) {
  struct Case {
    std::string reply;
    std::optional<WaitReply> read;
  };
  const std::vector<Case> cases = {
      {recorded("docker-wait"), WaitReply{3, false, std::nullopt}},
      {recorded("podman-wait"), WaitReply{3, false, std::nullopt}},
      {R"({"StatusCode":0,"Error":{"Message":"gone"}})", WaitReply{0, true, "gone"}},
      {R"({"StatusCode":-1,"Error":{}})", WaitReply{-1, true, std::nullopt}},
      {R"({"StatusCode":2,"Error":{"Message":5}})", WaitReply{2, true, std::nullopt}},
      {R"({"StatusCode":9223372036854775807})", WaitReply{INT64_MAX, false, std::nullopt}},
      {R"({"StatusCode":9223372036854775808})", std::nullopt},
      {R"({"StatusCode":"0"})", std::nullopt},
      {R"({"StatusCode":1.5})", std::nullopt},
      {R"({"Error":null})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto read = read_wait_reply(c.reply);
    if (c.read) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode);
      EXPECT_THAT(read.error().display(),
                  ::testing::HasSubstr("a container wait reply has no integer \"StatusCode\": "));
    }
  }
  auto broken = read_wait_reply("{");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().display(),
              ::testing::HasSubstr("a container wait reply is not JSON: "));
}

TEST(CreateReplyTest, RecordedRepliesAndBadOnes) {
  struct Case {
    std::string reply;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {recorded("docker-create"),
       "6251bf4a0a66a7b8372c1f4a5e39682b7734e196572bd2d1dbbd111a8d6adc3d"},
      {recorded("podman-create"),
       "abba61ac2351a9edb80a88d961b6c8af2bff3a015db68f376f5b399ec74a98dc"},
      {recorded("docker-exec-create"),
       "d9bc7b0c34b6945373073a607b41691ec5a8316d3a2b576cd7f914f439fbffa6"},
      {recorded("podman-exec-create"),
       "3512054656d6ed99c75f9688b09611c18aaef16482747872df686beda72c7b2c"},
      {R"({"Id":""})", ""},
      {R"({"Id":7})", std::nullopt},
      {R"({"message":"No such image"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto read = read_create_reply(c.reply, "create reply");
    if (c.id) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(read->id, *c.id);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), EngineError::Kind::Decode);
      EXPECT_THAT(read.error().display(), ::testing::HasSubstr("the create reply has no \"Id\""));
    }
  }
}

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

// The host's numbers of a container's processes, read from the host's side whatever the
// image holds: the Docker Engine's default list (its host's `ps`), Podman's "hpid" column
// (its default list comes from a `ps` inside the container, and is empty in an image
// without one). A list of no process is no list; a refusal is the engine's.
TEST(ProcessIdsTest, AskedOfEitherEngineFromTheHostsSide) {
  const std::string docker_list =
      R"({"Titles":["UID","PID","CMD"],"Processes":[["root","42","sh"],["root","43","cat"]]})";
  struct Case {
    const char* name;
    bool podman;
    EngineReply reply;
    // The ids; none: no list; an error of this kind.
    std::optional<std::vector<std::int64_t>> ids;
    std::optional<EngineError::Kind> error = std::nullopt;
  };
  const Case cases[] = {
      {"the Docker Engine's", false, EngineReply::json(200, docker_list),
       std::vector<std::int64_t>{42, 43}},
      {"Podman's", true, EngineReply::json(200, R"({"Titles":["HPID"],"Processes":[["3486"]]})"),
       std::vector<std::int64_t>{3486}},
      {"Podman's of a stopped container, an empty reply", true, EngineReply::json(200, ""),
       std::nullopt},
      {"a list of no process", false,
       EngineReply::json(200, R"({"Titles":["UID","PID","CMD"],"Processes":[]})"), std::nullopt},
      {"a list without the column", true,
       EngineReply::json(200, R"({"Titles":["PID   USER     COMMAND"],"Processes":[["1 sh"]]})"),
       std::nullopt, EngineError::Kind::Decode},
      {"a reply that is not a list", false, EngineReply::json(200, "[1]"), std::nullopt,
       EngineError::Kind::Decode},
      {"the Docker Engine's refusal of a stopped container", false,
       EngineReply::error(409, "Container c1 is not running"), std::nullopt,
       EngineError::Kind::Status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeEngine fake("1.41");
    if (c.podman) fake.add_head_line("Libpod-Api-Version", "4.3.1");
    fake.on("GET", "/containers/c1/top", c.reply);
    boost::asio::io_context io;
    Settings settings;
    settings.socket_path = fake.socket_path();
    auto client = *Client::make(io.get_executor(), settings);
    auto ids = test_support::run(io, container_process_ids(client, "c1"));
    auto asked = fake.requests("GET", "/containers/c1/top");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query_value("ps_args"),
              c.podman ? std::optional<std::string>("hpid") : std::nullopt);
    if (c.error) {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().kind(), *c.error) << ids.error().display();
      continue;
    }
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_EQ(*ids, c.ids);
  }
}

// Whether the engine is Podman's service: from the replies so far, the head of a
// connection it took over (which names nothing) not undoing it; a ping when none came yet.
TEST(ProcessIdsTest, PodmanIsToldByItsRepliesHeads) {
  test_support::FakeEngine fake("1.41");
  fake.add_head_line("Libpod-Api-Version", "4.3.1");
  fake.on("GET", "/exec/e1/json", EngineReply::json(200, R"({"Running":true})"));
  fake.on("POST", "/exec/e1/start", EngineReply::taken_over([](int fd) {
            (void)test_support::engine_write(
                fd, "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
          }));
  boost::asio::io_context io;
  Settings settings;
  settings.socket_path = fake.socket_path();
  settings.api_version = "1.41";  // no negotiation: the first ask of is_podman pings
  auto client = *Client::make(io.get_executor(), settings);
  auto first = test_support::run(io, client.is_podman());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(*first);
  EXPECT_EQ(fake.pings(), 1u);
  ASSERT_TRUE(test_support::run(io, inspect_exec(client, "e1")));
  ASSERT_TRUE(test_support::run(io, exec_start(client, "e1", "{}")));
  auto after = test_support::run(io, client.is_podman());
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
  EXPECT_EQ(fake.pings(), 1u);

  // A connection taken over as the first reply tells nothing: the client still asks.
  auto taken_first = *Client::make(io.get_executor(), settings);
  ASSERT_TRUE(test_support::run(io, exec_start(taken_first, "e1", "{}")));
  auto asked = test_support::run(io, taken_first.is_podman());
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_TRUE(*asked);
  EXPECT_EQ(fake.pings(), 2u);

  // Without a version of its own, the one ping of its negotiation tells it.
  Settings negotiating = settings;
  negotiating.api_version.reset();
  auto fresh = *Client::make(io.get_executor(), negotiating);
  auto told_once = test_support::run(io, fresh.is_podman());
  ASSERT_TRUE(told_once) << told_once.error().display();
  EXPECT_TRUE(*told_once);
  ASSERT_TRUE(test_support::run(io, inspect_exec(fresh, "e1")));
  EXPECT_EQ(fake.pings(), 3u);

  test_support::FakeEngine docker("1.41");
  settings.socket_path = docker.socket_path();
  auto other = *Client::make(io.get_executor(), settings);
  auto told = test_support::run(io, other.is_podman());
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told);
}

}  // namespace
}  // namespace engine
