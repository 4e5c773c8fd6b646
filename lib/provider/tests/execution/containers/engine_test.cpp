// The main road of a job against the real Docker Engine (scripts/engine-up.sh: DOCKER_HOST,
// TEST_IMAGE, the loopback registries) and the fake server's buckets: pull, create, start
// with input and output, exec and logs, each run as a command task with its one result,
// and the same streams under the server's faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "config/uuid.h"
#include "containers_engine_fixture.h"
#include "engine/client.h"
#include "json/reader.h"
#include "test_support/engine_peer.h"
#include "test_support/engine_proxy.h"

namespace provider::execution::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornlib::messages::ContainerDesc;
using vornlib::messages::DockerCommand;
using vornlib::messages::ExecDesc;
using vornlib::messages::RegistryAuth;

// --- Pull -------------------------------------------------------------------------------

TEST_F(ContainersEngineTest, PullFromTheLoopbackRegistries) {
  const std::string open = env("PULL_IMAGE_OPEN"), authed = env("PULL_IMAGE_AUTH");
  const std::string user = env("REGISTRY_USER"), pass = env("REGISTRY_PASS");
  ASSERT_FALSE(open.empty() || authed.empty() || pass.empty());
  auto password = [&](std::string p) {
    return RegistryAuth{RegistryAuth::Password{user, std::move(p), std::nullopt, std::nullopt}};
  };
  struct Case {
    std::string name, image;
    std::optional<RegistryAuth> auth;
    bool pulls;
  };
  const Case cases[] = {
      {"open registry, no credentials", open, std::nullopt, true},
      {"open registry, credentials", open, password(pass), true},
      {"auth registry, credentials", authed, password(pass), true},
      {"auth registry, no credentials", authed, std::nullopt, false},
      {"auth registry, wrong password", authed, password("not-" + pass), false},
      {"missing tag", open.substr(0, open.rfind(':')) + ":no-such-tag", std::nullopt, false},
  };
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_image(c.image);
    ++bucket;
    auto result = run(DockerCommand{DockerCommand::PullImage{c.image, c.auth}}, bucket);
    std::string rest = c.image.substr(c.image.find('/') + 1);
    std::string out = server.content(bucket, "#stdout");
    EXPECT_THAT(out, ::testing::StartsWith("Pulling image '" + rest + "'\n"));
    if (c.pulls) {
      EXPECT_EQ(result.find("Ok")->find("Docker")->find("type")->as_string(), "PullImage");
      // The announcement, one "\r"-led piece per progress record, and a final line feed.
      // Every record shows something on its one line, whether the engine renders its
      // numbers (the Docker Engine) or gives only its status and numbers (Podman).
      auto pieces = server.pieces(bucket, "#stdout");
      ASSERT_GE(pieces.size(), 3u);
      EXPECT_EQ(pieces.back(), "\n");
      for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        EXPECT_THAT(pieces[i], ::testing::StartsWith("\r"));
        EXPECT_GT(pieces[i].size(), 1u);
        EXPECT_EQ(pieces[i].find_first_of("\r\n", 1), std::string::npos) << pieces[i];
      }
      EXPECT_TRUE(server.has_eof(bucket, "#stdout"));
      EXPECT_TRUE(server.has_eof(bucket, "#stderr"));
      EXPECT_TRUE(engine("GET", "/images/" + c.image + "/json"));
    } else {
      // The Docker Engine refuses the pull; Podman tells the registry's refusal in the
      // progress stream.
      EXPECT_THAT(err(result), ::testing::AnyOf(::testing::StartsWith("Docker Engine"),
                                                ::testing::StartsWith("Docker stream error")));
      EXPECT_FALSE(server.has_eof(bucket, "#stdout"));
      EXPECT_FALSE(server.has_eof(bucket, "#stderr"));
    }
    EXPECT_TRUE(server.pieces(bucket, "#stderr").empty());
  }
  // The secret went to the engine only: never into a log line, where "****" stands.
  EXPECT_FALSE(logged_anywhere(pass));
  EXPECT_TRUE(logged_anywhere("****"));
  EXPECT_TRUE(logged_anywhere("Registry authentication provided"));

  // Present now: used as it is, nothing written but the end marks.
  auto again = run(DockerCommand{DockerCommand::PullImage{open, std::nullopt}}, 200);
  EXPECT_NE(ok(again), nullptr) << err(again);
  EXPECT_TRUE(server.pieces(200, "#stdout").empty());
  EXPECT_TRUE(server.has_eof(200, "#stdout") && server.has_eof(200, "#stderr"));
  EXPECT_TRUE(server.requests("POST", "/images/create").empty());
  EXPECT_TRUE(logged_anywhere("Using local image (image=vorn-test/pullme:1)"));

  // Pinned by a digest: pulled by that digest (both cases share the registries' images,
  // so they run in one test).
  remove_image(open);
  ASSERT_NE(ok(run(DockerCommand{DockerCommand::PullImage{open, std::nullopt}}, 300)), nullptr);
  auto pulled = inspect("/images/" + open + "/json");
  auto digests = pulled.find("RepoDigests");
  ASSERT_TRUE(digests && !digests->as_array().empty());
  std::string pinned = digests->as_array()[0].as_string();  // 127.0.0.1:port/repo@sha256:…
  ASSERT_THAT(pinned, ::testing::HasSubstr("@sha256:"));
  remove_image(open);
  remove_image(pinned);
  auto result = run(DockerCommand{DockerCommand::PullImage{pinned, std::nullopt}}, 301);
  EXPECT_NE(ok(result), nullptr) << err(result);
  EXPECT_TRUE(engine("GET", "/images/" + pinned + "/json"));
}

// --- Create -----------------------------------------------------------------------------

TEST_F(ContainersEngineTest, CreateWithTheFieldsOfTheDescription) {
  auto d = desc({"true"});
  d.env = {{"A", "b=c"}};
  d.ports = {{{18080, "127.0.0.1"}, {80, vornlib::messages::PortProtocol::Tcp}}};
  d.host_config.network_mode = "bridge";
  d.rm = true;
  d.host_config.network_mode = "none";
  std::string id = create(d);
  ASSERT_FALSE(id.empty());
  auto c = inspect("/containers/" + id + "/json");
  EXPECT_EQ(c.find("Name")->as_string(), "/" + *d.name);
  const auto* config = c.find("Config");
  // Ours; an engine may put its own beside them and keep its own order (Podman:
  // "container=podman", the image's PATH, sorted).
  std::vector<std::string> env;
  for (const auto& e : config->find("Env")->as_array()) env.push_back(e.as_string());
  EXPECT_THAT(env, ::testing::IsSupersetOf({"VORN_NODE_NAME=node-a", "A=b=c"}));
  EXPECT_EQ(config->find("Labels")->find("vorncompute")->as_string(), "true");
  EXPECT_EQ(config->find("Labels")->find("auto_remove")->as_string(), "true");
  const auto* host = c.find("HostConfig");
  EXPECT_FALSE(host->find("AutoRemove")->as_bool());
  EXPECT_EQ(host->find("NetworkMode")->as_string(), "none");
  // Podman keeps no ports for a container without a network.
  if (!test_support::engine_is_podman()) {
    const auto* ports = host->find("PortBindings");
    ASSERT_TRUE(ports && ports->find("80/tcp"));
    const auto& binding = ports->find("80/tcp")->as_array()[0];
    EXPECT_EQ(binding.find("HostIp")->as_string(), "127.0.0.1");
    EXPECT_EQ(binding.find("HostPort")->as_string(), "18080");
  }
  // Made for the new container and left empty by the creation: not left behind.
  EXPECT_FALSE(fs::exists(work_dir(id)));
  EXPECT_TRUE(server.keys(kBucketId).empty());

  // Without a name: the default one, the same for the same bucket, so the second fails.
  auto unnamed = desc({"true"});
  unnamed.name.reset();
  std::string first = create(unnamed);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(inspect("/containers/" + first + "/json").find("Name")->as_string(),
            "/vorncompute-" + config::uuid::instance_id() + "-7");
  auto second = run(DockerCommand{DockerCommand::CreateContainer{unnamed}});
  // 409 from the Docker Engine, 500 "... already in use" from Podman.
  EXPECT_THAT(err(second), ::testing::AnyOf(::testing::HasSubstr("409"),
                                            ::testing::HasSubstr("already in use")));
  auto missing = desc({"true"});
  missing.image = "vorn-test/not-here:1";
  // "No such image" (the Docker Engine), "no such image" (Podman).
  EXPECT_THAT(err(run(DockerCommand{DockerCommand::CreateContainer{missing}})),
              ::testing::AnyOf(::testing::HasSubstr("No such image"),
                               ::testing::HasSubstr("no such image")));
}

TEST_F(ContainersEngineTest, GpuRequestFailsClearlyWithoutAGpu) {
  if (test_support::engine_is_podman()) {
    GTEST_SKIP() << "Podman drops a creation's device requests (README: Podman)";
  }
  auto d = desc({"true"});
  d.runtime = "nvidia";
  std::string id = create(d);
  ASSERT_FALSE(id.empty());
  auto created = inspect("/containers/" + id + "/json");
  auto requests = created.find("HostConfig")->find("DeviceRequests");
  ASSERT_NE(requests, nullptr);
  EXPECT_EQ(requests->as_array()[0].find("Driver")->as_string(), "nvidia");
  auto result = start(id);
  EXPECT_THAT(err(result), ::testing::HasSubstr("could not select device driver")) << err(result);
}

// --- Start and wait ---------------------------------------------------------------------

TEST_F(ContainersEngineTest, InputAndBothOutputsAndTheExitCode) {
  auto d = desc({"sh", "-c", "cat; echo to-stderr >&2; exit 7"});
  d.attach_stdin = d.open_stdin = d.stdin_once = true;
  std::string id = create(d);
  ASSERT_FALSE(id.empty());
  // The input arrives after the start, in pieces, and ends later still: the second piece
  // and the end once the container has echoed the first.
  server.open_key(kBucketId, "#stdin");
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "line " + std::to_string(i) + "\n";
  std::thread feeder([&] {
    EXPECT_TRUE(log->wait_for_text("Waiting for container to finish"));
    server.put_piece(kBucketId, "#stdin", input.substr(0, 5000));
    EXPECT_TRUE(server.wait_for_content(
        kBucketId, "#stdout", [&](const std::string& out) { return out.size() >= 5000; }));
    server.put_piece(kBucketId, "#stdin", input.substr(5000));
    server.put_eof(kBucketId, "#stdin");
  });
  auto result = start(id);
  feeder.join();
  EXPECT_EQ(exit_code(result), 7) << err(result);
  EXPECT_EQ(server.content(kBucketId, "#stdout"), input);
  EXPECT_EQ(server.content(kBucketId, "#stderr"), "to-stderr\n");
  EXPECT_TRUE(server.has_eof(kBucketId, "#stdout"));
  EXPECT_TRUE(server.has_eof(kBucketId, "#stderr"));
  // "#stdin" ended by itself: no mark from the agent.
  EXPECT_TRUE(server.requests("PUT", "/buckets/7/%23stdin/eof").empty());
  EXPECT_TRUE(logged_anywhere("Error from wait: 7"));
  EXPECT_TRUE(logged_anywhere("Finished with exit code 7"));
  EXPECT_FALSE(fs::exists(work_dir(id)));
  // The end marks came before the wait, and the result after them.
  auto order = bucket_requests();
  EXPECT_EQ(order.back(), "PUT /buckets/7/%23stderr/eof");
}

// The main path of a job: its input in, and 2 MB of output on each stream out, whole.
TEST_F(ContainersEngineTest, AnAttachedStartWithInputAndTwoMegabytesOfOutput) {
  auto d = desc({"sh", "-c", "read n; seq 1 $n; seq 1 $n >&2"});
  d.attach_stdin = d.open_stdin = d.stdin_once = true;
  std::string id = create(d);
  ASSERT_FALSE(id.empty());
  server.put_file(kBucketId, "#stdin", "400000\n");
  auto result = start(id);
  EXPECT_EQ(exit_code(result), 0) << err(result);
  std::string wanted;
  for (int n = 1; n <= 400000; ++n) wanted += std::to_string(n) + "\n";
  ASSERT_GT(wanted.size(), 2u << 20);
  EXPECT_EQ(server.whole_key_mismatch(kBucketId, "#stdout", wanted), "");
  EXPECT_EQ(server.whole_key_mismatch(kBucketId, "#stderr", wanted), "");
}

// Without "close stdin once" the engine would end the whole attach on a half-close: the
// output written after the input has ended must still arrive.
TEST_F(ContainersEngineTest, OutputAfterTheInputEndedWithoutStdinOnce) {
  auto d = desc({"sh", "-c", "read line; echo got:$line; sleep 0.5; echo later-output"});
  d.attach_stdin = d.open_stdin = true;
  d.stdin_once = false;
  std::string id = create(d);
  server.put_file(kBucketId, "#stdin", "first\n");
  auto result = start(id);
  EXPECT_EQ(exit_code(result), 0) << err(result);
  EXPECT_EQ(server.content(kBucketId, "#stdout"), "got:first\nlater-output\n");
}

TEST_F(ContainersEngineTest, TerminalContainer) {
  auto d = desc({"sh", "-c", "read line; echo got:$line; sleep 0.3; echo bye; exit 3"});
  d.attach_stdin = d.open_stdin = d.stdin_once = d.tty = true;
  std::string id = create(d);
  server.put_file(kBucketId, "#stdin", "abc\n");
  auto result = start(id);
  EXPECT_EQ(exit_code(result), 3) << err(result);
  std::string out = server.content(kBucketId, "#stdout");
  EXPECT_THAT(out, ::testing::HasSubstr("got:abc\r\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("bye\r\n"));
  EXPECT_TRUE(server.pieces(kBucketId, "#stderr").empty());
  EXPECT_TRUE(server.has_eof(kBucketId, "#stderr"));
}

// The response-head bound applies to the head only: a container that runs longer than it
// is still waited for. The bound runs on a clock that only the test moves, so however long
// a loaded machine takes to start the container, the start never meets it; ten bounds go
// by once every head has come, while the container waits for its input.
TEST_F(ContainersEngineTest, ContainerOutlivesTheResponseHeadBound) {
  auto d = desc({"sh", "-c", "read line; echo done:$line"});
  d.attach_stdin = d.open_stdin = d.stdin_once = true;
  std::string id = create(d);
  server.open_key(kBucketId, "#stdin");  // never ends: the container's stop ends the copy
  // The fixture's clock, which outlives the task; nothing else here runs on it.
  base::VirtualClock& engine_clock = clock;
  auto s = settings();
  auto client = engine::Settings::from_environment().value();
  client.request_timeout = std::chrono::seconds(6);
  client.clock = &engine_clock;
  s.engine.client = client;

  server.clear_requests();
  auto t = task(DockerCommand{DockerCommand::StartContainer{id, false}});
  auto handle = base::spawn(run_time.executor(), run_command_task_with(std::move(t), s));
  auto running = [&] {
    const auto inspected = inspect("/containers/" + id + "/json");
    const auto* state = inspected.find("State");
    const auto* flag = state ? state->find("Running") : nullptr;
    return flag && flag->if_bool() && *flag->if_bool();
  };
  // Started (logged once the engine took the start), and no bound waits any more.
  ASSERT_TRUE(log->wait_for_text("Waiting for container to finish", std::chrono::seconds(120)))
      << "the container did not start: " << ::testing::PrintToString(log->messages());
  ASSERT_TRUE(engine_clock.wait_for_sleepers_at_most(0, std::chrono::seconds(120)))
      << "bounds waiting: " << engine_clock.sleepers();
  ASSERT_TRUE(running());
  engine_clock.advance(std::chrono::seconds(60));
  server.put_piece(kBucketId, "#stdin", "x\n");
  ASSERT_TRUE(handle.join_blocking());

  auto sent = results();
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent.back().body).value();
  auto result = body.find("result") ? *body.find("result") : json::Value();
  EXPECT_EQ(exit_code(result), 0) << err(result) << ::testing::PrintToString(log->messages());
  EXPECT_EQ(server.content(kBucketId, "#stdout"), "done:x\n");
  EXPECT_EQ(server.requests("PUT", "/buckets/7/%23stdin/eof").size(), 1u);
}

TEST_F(ContainersEngineTest, DetachedStart) {
  auto d = desc({"sleep", "30"});
  d.rm = true;
  std::string id = create(d);
  auto result = start(id, true);
  ASSERT_NE(ok(result), nullptr) << err(result);
  EXPECT_EQ(exit_code(result), std::nullopt);
  EXPECT_TRUE(ok(result)->find("exit_code")->is_null());
  EXPECT_TRUE(inspect("/containers/" + id + "/json").find("State")->find("Running")->as_bool());
  EXPECT_FALSE(fs::exists(work_dir(id)));
  EXPECT_TRUE(logged_anywhere("Waiting for container to finish"));
  // The engine refuses to remove a running container without force: logged only.
  EXPECT_TRUE(logged_anywhere("Error cleaning up container: "));
}

// --- Start under the server's faults ---------------------------------------------------

// Server errors to pieces and end marks delay the output: every byte arrives, in order.
TEST_F(ContainersEngineTest, OutputThroughServerErrorsArrivesWhole) {
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"a 500 to the first piece of stdout",
       [&] { server.faults("PUT", "/buckets/*/%23stdout").status(500); }},
      {"500s to pieces of both keys",
       [&] { server.faults("PUT", "/buckets/*/*").pass(3).status(500, 4); }},
      {"503s to an end mark",
       [&] { server.faults("PUT", "/buckets/*/%23stdout/eof").status(503, 2); }},
  };
  std::uint64_t bucket = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = create(desc({"sh", "-c", printer(100)}));
    c.fault();
    auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, ++bucket);
    EXPECT_EQ(exit_code(result), 0) << err(result);
    expect_whole_or_failed(result, bucket, printed("out", 100), printed("err", 100));
    auto all = server.requests();
    EXPECT_TRUE(
        std::any_of(all.begin(), all.end(), [](const auto& r) { return !r.fault.empty(); }));
  }
  EXPECT_TRUE(logged_anywhere("Delivery to '#stdout' failed, trying again in "));
}

// A piece that went out whole without an answer may have been appended: it is not sent
// again, and the result says what was lost instead of a success.
TEST_F(ContainersEngineTest, APieceThatMayHaveArrivedFailsTheStart) {
  // Paused between its lines, so that its output comes in more pieces than the fault lets
  // pass.
  std::string id = create(desc({"sh", "-c", printer(100, "0.005")}));
  server.faults("PUT", "/buckets/*/%23stdout").pass(2).close_after_body();
  auto result = start(id);
  EXPECT_THAT(err(result), ::testing::StartsWith("JobExecutionError: Data for '#stdout' not "
                                                 "delivered: error sending request"))
      << err(result);
  EXPECT_EQ(server.requests("PUT", "/buckets/7/%23stdout").size(), 3u);
  EXPECT_THAT(printed("out", 100), ::testing::StartsWith(server.content(kBucketId, "#stdout")));
  EXPECT_TRUE(server.has_eof(kBucketId, "#stdout") && server.has_eof(kBucketId, "#stderr"));
  EXPECT_TRUE(logged_anywhere("Data for '#stdout' not delivered: "));
}

// A server restart in the middle of the stream, and one while the end marks are due: the
// output arrives whole, or the result says it did not.
TEST_F(ContainersEngineTest, AnOutageDuringTheStream) {
  struct Case {
    const char* name;
    std::string script;
    int lines;
    // Waits for the moment of the outage.
    std::function<void(std::uint64_t bucket)> until;
    bool must_succeed;
  };
  const Case cases[] = {
      {"in the middle of the output", printer(40, "0.05"), 40,
       [&](std::uint64_t) { server.wait_for("PUT", "/buckets/*/%23stdout", 1, 30s); }, false},
      // All output has arrived a second before the container ends: nothing is in flight
      // when the server goes down, and the outage holds the end marks only.
      {"when the end marks are due", printer(2) + "; sleep 1", 2,
       [&](std::uint64_t bucket) {
         for (const auto& [key, what] : {std::pair{"#stdout", "out"}, {"#stderr", "err"}}) {
           EXPECT_TRUE(server.wait_for_content(
               bucket, key, [&](const std::string& got) { return got == printed(what, 2); }, 30s));
         }
       },
       true},
  };
  std::uint64_t bucket = 720;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = create(desc({"sh", "-c", c.script}));
    ++bucket;
    log->clear();
    // The server stays down until the agent has met the outage: two tries again logged,
    // or the command ended. A loaded engine may take longer than any fixed outage to end
    // the container, and the end marks would then never meet it.
    std::atomic<bool> ended{false};
    std::thread outage([&] {
      c.until(bucket);
      server.go_down();
      EXPECT_TRUE(log->wait_until([&](const std::vector<std::string>& messages) {
        return ended || std::count_if(messages.begin(), messages.end(), [](const auto& m) {
                          return m.starts_with("Delivery to '#std");
                        }) >= 2;
      }));
      server.come_back();
    });
    auto result = run(DockerCommand{DockerCommand::StartContainer{id, false}}, bucket);
    ended = true;
    log->notify();
    outage.join();
    expect_whole_or_failed(result, bucket, printed("out", c.lines), printed("err", c.lines),
                           c.must_succeed);
    // A piece in flight when the server went down may have arrived: then nothing is
    // tried again, the result says so.
    EXPECT_TRUE(ok(result) == nullptr || logged_anywhere("Delivery to '#std"));
  }
}

// "#stdin" that breaks off before its end: the container ran on part of its input.
TEST_F(ContainersEngineTest, StdinBrokenOffFailsTheStart) {
  auto d = desc({"sh", "-c", "cat; echo done"});
  d.attach_stdin = d.open_stdin = d.stdin_once = true;
  std::string id = create(d);
  server.put_file(kBucketId, "#stdin", printed("in", 3000));
  server.break_stream_after(kBucketId, "#stdin", 5000);
  auto result = start(id);
  EXPECT_THAT(err(result),
              ::testing::StartsWith("JobExecutionError: '#stdin' broke off before its end: "))
      << err(result);
  EXPECT_EQ(server.content(kBucketId, "#stdout"), printed("in", 3000).substr(0, 5000) + "done\n");
  EXPECT_TRUE(server.has_eof(kBucketId, "#stdin"));
}

// --- The engine's output stream cut short ----------------------------------------------

// What `seq 1 n` writes.
std::string counted(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

// A proxy before the engine cuts the output stream of an exec and of a logs request after
// some bytes: inside a frame (the engine frames this output in multiples of 4 KiB with 8
// bytes of header each) or inside the logs' chunked body. Neither can be read again: the
// command fails naming the stream, what did arrive is the beginning of the output in
// order, and both keys are still marked ended. (A start's is read again:
// cut_streams_test.cpp.)
TEST_F(ContainersEngineTest, AnExecOrLogStreamCutShortFailsTheCommand) {
  const auto direct = engine::Settings::from_environment().value();
  test_support::EngineProxy proxy(direct.socket_path);
  auto through_proxy = settings();
  through_proxy.engine.client = direct;
  through_proxy.engine.client->socket_path = proxy.socket_path();

  const std::string script = "seq 1 400000; echo to-stderr >&2";
  std::string host = create(desc({"sleep", "60"}));
  ASSERT_NE(ok(start(host, true)), nullptr);
  // Each line of a log is a frame of its own, and an upload: a shorter log.
  auto logged_desc = desc({"sh", "-c", "seq 1 20000; echo to-stderr >&2"});
  logged_desc.attach_stdout = logged_desc.attach_stderr = false;
  std::string logged = create(logged_desc);
  ASSERT_EQ(exit_code(start(logged)), 0);

  struct Case {
    std::string name, method, path;
    std::uint64_t bytes;
    // Runs the command on the bucket; the stream's name in the failure.
    std::function<std::pair<json::Value, std::string>(std::uint64_t bucket)> run;
    std::string out;
  };
  const Case cases[] = {
      {"exec, cut after 65,536 bytes", "POST", "/exec/*/start", 65536,
       [&](std::uint64_t bucket) {
         std::string exec_id = create_exec(host, false, false, {"sh", "-c", script}, bucket);
         auto result = run(DockerCommand{DockerCommand::StartExec{exec_id, false, false}}, bucket,
                           through_proxy);
         return std::pair{result, "Output stream of exec '" + exec_id + "'"};
       },
       counted(400000)},
      {"logs, cut after 5,000 bytes", "GET", "/containers/*/logs", 5000,
       [&](std::uint64_t bucket) {
         auto result = run(
             DockerCommand{DockerCommand::StreamContainerLogs{logged, true, true, std::nullopt}},
             bucket, through_proxy);
         return std::pair{result, "Log stream of container '" + logged + "'"};
       },
       counted(20000)},
  };
  std::uint64_t bucket = 760;
  std::size_t cuts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.clear_rules();
    proxy.cut_after(c.method, c.path, c.bytes);
    log->clear();
    auto [result, stream] = c.run(++bucket);
    const std::string out = server.content(bucket, "#stdout");
    const std::string err_text = server.content(bucket, "#stderr");
    EXPECT_EQ(proxy.cuts(), ++cuts);
    // Cut inside a frame; whether the exec's process was still running then (and the
    // failure says it was cut short) or had just ended, the output is incomplete.
    EXPECT_THAT(err(result), ::testing::StartsWith("JobExecutionError: " + stream))
        << "result " << (results().empty() ? "" : results().back().body) << "; '#stdout' "
        << out.size() << " of " << c.out.size() << " bytes, '#stderr' " << err_text.size()
        << " bytes";
    EXPECT_THAT(c.out, ::testing::StartsWith(out));
    EXPECT_FALSE(out.empty());
    EXPECT_LT(out.size(), c.out.size());
    // The engine logs the two streams as their lines come, in any order between them.
    EXPECT_THAT("to-stderr\n", ::testing::StartsWith(err_text));
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
    EXPECT_TRUE(logged_anywhere(stream));
  }
}

// --- Exec -------------------------------------------------------------------------------

TEST_F(ContainersEngineTest, ExecWithAndWithoutInputAndTerminal) {
  std::string id = create(desc({"sleep", "60"}));
  ASSERT_NE(ok(start(id, true)), nullptr);

  struct Case {
    std::string name;
    bool stdin, tty;
    std::vector<std::string> command;
    std::string input, out, err;
    std::int64_t code;
  };
  const Case cases[] = {
      {"input and both outputs",
       true,
       false,
       {"sh", "-c", "cat; echo e >&2; exit 5"},
       "exec-in\n",
       "exec-in\n",
       "e\n",
       5},
      {"no input", false, false, {"sh", "-c", "echo x; exit 0"}, "", "x\n", "", 0},
      {"terminal",
       true,
       true,
       {"sh", "-c", "read l; echo got:$l; sleep 0.3; echo after"},
       "q\n",
       "",
       "",
       0},
  };
  std::uint64_t bucket = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++bucket;
    std::string exec_id = create_exec(id, c.stdin, c.tty, c.command, bucket);
    ASSERT_FALSE(exec_id.empty());
    if (c.stdin) server.put_file(bucket, "#stdin", c.input);
    auto started = run(DockerCommand{DockerCommand::StartExec{exec_id, false, c.tty}}, bucket);
    EXPECT_EQ(exit_code(started), c.code) << err(started);
    if (c.tty) {
      EXPECT_THAT(server.content(bucket, "#stdout"), ::testing::HasSubstr("got:q"));
      EXPECT_THAT(server.content(bucket, "#stdout"), ::testing::HasSubstr("after"));
    } else {
      EXPECT_EQ(server.content(bucket, "#stdout"), c.out);
      EXPECT_EQ(server.content(bucket, "#stderr"), c.err);
    }
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }

  // A command the image lacks: the engine's own answer (126 from the Docker Engine, 127
  // from Podman) with its reason in the output, not a cut.
  {
    std::string exec_id = create_exec(id, false, false, {"vorn-no-such-command"}, ++bucket);
    ASSERT_FALSE(exec_id.empty());
    auto started = run(DockerCommand{DockerCommand::StartExec{exec_id, false, false}}, bucket);
    ASSERT_NE(ok(started), nullptr) << err(started);
    EXPECT_THAT(exit_code(started), ::testing::Optional(::testing::AnyOf(126, 127)));
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }

  ExecDesc detached;
  detached.container = id;
  detached.command = {"true"};
  auto created = run(DockerCommand{DockerCommand::CreateExec{detached}}, 500);
  std::string exec_id = ok(created)->find("exec_id")->as_string();
  auto started = run(DockerCommand{DockerCommand::StartExec{exec_id, true, false}}, 500);
  ASSERT_NE(ok(started), nullptr) << err(started);
  EXPECT_TRUE(ok(started)->find("exit_code")->is_null());
  EXPECT_TRUE(bucket_requests().empty());

  ExecDesc nowhere;
  nowhere.container = "vorn-no-such-container-" + std::to_string(::getpid());
  nowhere.command = {"true"};
  EXPECT_THAT(err(run(DockerCommand{DockerCommand::CreateExec{nowhere}}, 501)),
              ::testing::HasSubstr("404"));
}

// An exec's input that comes late (its first piece 2 s after the start) still reaches its
// process: the exec has ended when its inspection says it no longer runs, whatever its
// "ExitCode" says before (Podman gives 0 while it runs).
TEST_F(ContainersEngineTest, ExecWithLateInput) {
  std::string id = create(desc({"sleep", "60"}));
  // Started by the engine itself: this is about the exec.
  ASSERT_TRUE(engine("POST", "/containers/" + id + "/start"));
  const std::uint64_t bucket = 450;
  std::string exec_id = create_exec(id, true, false, {"sh", "-c", "cat; exit 4"}, bucket);
  ASSERT_FALSE(exec_id.empty());
  const std::string input = "late input, 24 bytes ..\n";
  server.open_key(bucket, "#stdin");
  std::thread feeder([&] {
    EXPECT_TRUE(log->wait_for_text("Starting exec instance"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    server.put_piece(bucket, "#stdin", input);
    server.put_eof(bucket, "#stdin");
  });
  const auto began = std::chrono::steady_clock::now();
  auto result = run(DockerCommand{DockerCommand::StartExec{exec_id, false, false}}, bucket);
  feeder.join();
  EXPECT_EQ(exit_code(result), 4) << err(result);
  EXPECT_EQ(server.content(bucket, "#stdout"), input);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

// An exec's streams under the same faults: delayed by server errors, failed by a piece
// that may have arrived or by "#stdin" broken off.
TEST_F(ContainersEngineTest, ExecStreamsUnderTheServersFaults) {
  std::string id = create(desc({"sleep", "60"}));
  ASSERT_NE(ok(start(id, true)), nullptr);
  struct Case {
    const char* name;
    bool stdin;
    std::function<void(std::uint64_t)> fault;
    std::string failure;  // the start of the Err text; empty: Ok
  };
  const Case cases[] = {
      {"500s to pieces of both keys", false,
       [&](std::uint64_t) { server.faults("PUT", "/buckets/*/*").pass(1).status(500, 3); }, ""},
      {"a piece that may have arrived", false,
       [&](std::uint64_t bucket) {
         server.faults("PUT", fmt::format("/buckets/{}/%23stderr", bucket))
             .pass(1)
             .close_after_body();
       },
       "JobExecutionError: Data for '#stderr' not delivered: "},
      {"stdin broken off", true,
       [&](std::uint64_t bucket) {
         server.put_file(bucket, "#stdin", printed("in", 3000));
         server.break_stream_after(bucket, "#stdin", 5000);
       },
       "JobExecutionError: '#stdin' broke off before its end: "},
  };
  std::uint64_t bucket = 740;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++bucket;
    // A pause between the lines, so that the engine forwards them in pieces, not all at
    // once: the fault of a later piece then comes within the case.
    const std::string lines = printer(200, "0.005");
    std::string script = c.stdin ? "cat >/dev/null; " + lines : lines;
    std::string exec_id = create_exec(id, c.stdin, false, {"sh", "-c", script}, bucket);
    ASSERT_FALSE(exec_id.empty());
    c.fault(bucket);
    auto started = run(DockerCommand{DockerCommand::StartExec{exec_id, false, false}}, bucket);
    if (c.failure.empty()) {
      EXPECT_EQ(exit_code(started), 0) << err(started);
      expect_whole_or_failed(started, bucket, printed("out", 200), printed("err", 200));
    } else {
      EXPECT_THAT(err(started), ::testing::StartsWith(c.failure)) << err(started);
      EXPECT_THAT(printed("err", 200), ::testing::StartsWith(server.content(bucket, "#stderr")));
    }
  }
}

// --- Logs -------------------------------------------------------------------------------

TEST_F(ContainersEngineTest, LogsOfAFinishedContainer) {
  auto d = desc({"sh", "-c", "echo one; echo two >&2; sleep 0.3; echo three"});
  d.attach_stdout = d.attach_stderr = false;
  std::string id = create(d);
  auto result = start(id);
  ASSERT_EQ(exit_code(result), 0) << err(result);

  struct Case {
    bool stdout, stderr;
    std::optional<std::uint64_t> tail;
    std::string out, err;
  };
  const Case cases[] = {
      {true, true, std::nullopt, "one\nthree\n", "two\n"},
      {false, true, std::nullopt, "", "two\n"},
      {true, true, 1, "three\n", ""},
  };
  std::uint64_t bucket = 600;
  for (const auto& c : cases) {
    ++bucket;
    auto logs = run(
        DockerCommand{DockerCommand::StreamContainerLogs{id, c.stdout, c.stderr, c.tail}}, bucket);
    ASSERT_NE(ok(logs), nullptr) << err(logs);
    EXPECT_EQ(server.content(bucket, "#stdout"), c.out);
    EXPECT_EQ(server.content(bucket, "#stderr"), c.err);
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }
  auto missing = run(DockerCommand{DockerCommand::StreamContainerLogs{
      "vorn-no-such-" + std::to_string(::getpid()), true, true, std::nullopt}});
  EXPECT_THAT(err(missing), ::testing::HasSubstr("404"));

  // Under the server's faults: server errors delay the copy, a piece that may have
  // arrived fails it.
  server.faults("PUT", "/buckets/*/*").status(500, 3);
  auto delayed =
      run(DockerCommand{DockerCommand::StreamContainerLogs{id, true, true, std::nullopt}}, 610);
  expect_whole_or_failed(delayed, 610, "one\nthree\n", "two\n");
  server.faults("PUT", "/buckets/*/%23stdout").pass(1).close_after_body();
  auto failed =
      run(DockerCommand{DockerCommand::StreamContainerLogs{id, true, true, std::nullopt}}, 611);
  EXPECT_THAT(err(failed), ::testing::StartsWith("JobExecutionError: Data for '#stdout' not "
                                                 "delivered: "))
      << err(failed);
  EXPECT_EQ(server.content(611, "#stdout"), "one\nthree\n");
}

}  // namespace
}  // namespace provider::execution::testing
