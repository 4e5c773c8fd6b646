// Streams that end before the output does, from a fake engine, through the whole command
// task: a container's attach stream cut short (inside a frame, or at a frame's end while
// the container runs) is mended from the container's log, or fails naming the stream
// where the log cannot give it; an exec's stream that ends while its process runs fails
// naming the stream; a forwarding task that fails fails the command. Also what the start
// attaches: nothing when nothing is to be attached, and what the creation's labels say
// over the inspection's flags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/walled.h"
#include "fake_engine_fixture.h"

namespace provider::execution::testing {
namespace {

using test_support::engine_frame;
using test_support::engine_write;
using test_support::EngineReply;
using test_support::EngineRequest;
using vornlib::messages::DockerCommand;

constexpr const char* kHijackedHead =
    "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
    "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

// The output a container writes: 40 lines on each stream, as frames.
struct Output {
  std::string out;
  std::string err;
  std::string frames;
};
// The first `lines` lines of each stream, as container_output's frames.
std::string first_frames(int lines) {
  std::string frames;
  for (int i = 0; i < lines; ++i) {
    frames += engine_frame(1, "out-" + std::to_string(i) + "\n") +
              engine_frame(2, "err-" + std::to_string(i) + "\n");
  }
  return frames;
}
Output container_output() {
  Output o;
  for (int i = 0; i < 40; ++i) {
    std::string line = "out-" + std::to_string(i) + "\n";
    std::string warning = "err-" + std::to_string(i) + "\n";
    o.out += line;
    o.err += warning;
    o.frames += engine_frame(1, line) + engine_frame(2, warning);
  }
  return o;
}

class CutOutputTest : public FakeEngineTaskFixture {
 protected:
  CutOutputTest() : FakeEngineTaskFixture("vorn-cut-output") {}
  void SetUp() override {
    FakeEngineTaskFixture::SetUp();
    inspect_container(R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":true})");
    fake.on("POST", "/containers/c1/start", EngineReply::empty(204));
    route_waits();
  }
  void TearDown() override {
    stopped->open();
    FakeEngineTaskFixture::TearDown();
  }

  // Every wait: the head at once, the record once the container has stopped (`stopped`),
  // which it does a second after a wait began at the latest: long after a stream's end
  // that it does not follow counts as a cut.
  void route_waits() {
    fake.on("POST", "/containers/c1/wait", [stop = stopped](const EngineRequest&) {
      auto reply = EngineReply::chunked_reply(200, {});
      reply.more = [stop, sent = false]() mutable -> std::optional<std::string> {
        if (sent) return std::nullopt;
        stop->wait_for(std::chrono::seconds(1));
        sent = true;
        return std::string(R"({"StatusCode":0,"Error":null})") + "\n";
      };
      return reply;
    });
  }
  // A container that has not stopped yet, for a next run of the test's.
  void run_anew() {
    stopped = std::make_shared<Gate>();
    route_waits();
    fake.clear_requests();
    server.clear_requests();
    log->clear();
  }

  // The container's inspection with `config`, never started unless `state` says otherwise.
  void inspect_container(const std::string& config, const std::string& state = "created") {
    fake.on("GET", "/containers/c1/json",
            EngineReply::json(200, R"({"Id":"c1","State":{"Status":")" + state + R"("},"Config":)" +
                                       config + "}"));
  }
  // The attach stream: `bytes`, then its end (the connection closed).
  void attach_gives(std::string bytes) {
    fake.on("POST", "/containers/c1/attach", EngineReply::taken_over([bytes](int fd) {
              (void)engine_write(fd, kHijackedHead + bytes);
            }));
  }
  // Short waits: a stream's end that the stop does not follow within 200 ms is a cut.
  CommandTaskSettings settings() const {
    auto s = FakeEngineTaskFixture::settings();
    s.engine.streams.end_grace = std::chrono::milliseconds(200);
    s.engine.streams.poll_pause = std::chrono::milliseconds(10);
    s.engine.streams.first_retry = std::chrono::milliseconds(10);
    return s;
  }
  json::Value run(DockerCommand command) {
    auto outcome = run_task(task(std::move(command)), settings());
    EXPECT_TRUE(outcome) << outcome.error().display();
    return result();
  }
  json::Value start() { return run(DockerCommand{DockerCommand::StartContainer{"c1", false}}); }
  // The readings of the log, none of them followed (a followed log may drop lines).
  std::size_t log_readings() const {
    const auto readings = fake.requests("GET", "/containers/c1/logs");
    for (const auto& r : readings) EXPECT_NE(r.query_value("follow"), "true");
    return readings.size();
  }
  static std::optional<double> exit_code(const json::Value& r) {
    const auto* ok = r.find("Ok");
    const auto* docker = ok ? ok->find("Docker") : nullptr;
    const auto* code = docker ? docker->find("exit_code") : nullptr;
    if (code == nullptr) return std::nullopt;
    return code->number_as_double();
  }
  std::string err(const json::Value& r) const {
    const auto* e = r.find("Err");
    return e ? e->as_string() : "no Err: " + sent_result();
  }

  std::shared_ptr<Gate> stopped = std::make_shared<Gate>();
};

// A stream that breaks off inside a frame after the container stopped: the stopped
// container's log, read once, gives each key the rest.
TEST_F(CutOutputTest, AStreamCutInsideAFrameIsMendedFromTheLog) {
  auto output = container_output();
  stopped->open();
  attach_gives(output.frames.substr(0, output.frames.size() / 2 + 3));
  fake.on("GET", "/containers/c1/logs", EngineReply::chunked_reply(200, {output.frames}));
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  EXPECT_EQ(server.content(kBucketId, "#stdout"), output.out);
  EXPECT_EQ(server.content(kBucketId, "#stderr"), output.err);
  EXPECT_EQ(log_readings(), 1u);
  EXPECT_THAT(log->messages(base::log::Level::Warn),
              ::testing::Contains(::testing::StartsWith(
                  "Output stream of container 'c1' broke off: Invalid reply from the Docker "
                  "Engine: the stream ended inside a frame")));
  // The log's frames, a line each and arrived together, go out in one upload per key
  // after the attach's, which go one to a frame.
  for (const char* key : {"#stdout", "#stderr"}) {
    auto pieces = server.pieces(kBucketId, key);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(std::count(pieces.back().begin(), pieces.back().end(), '\n'),
              41 - static_cast<std::ptrdiff_t>(pieces.size()))
        << key;
  }
}

// A stream that ends at a frame's end while the container runs on: the log is read again
// after a pause while it runs, and once more as soon as it has stopped; nothing arrives
// twice.
TEST_F(CutOutputTest, AStreamThatEndsWhileTheContainerRunsIsReadAgainFromTheLog) {
  auto output = container_output();
  attach_gives(first_frames(2));
  // What the log holds at each reading: a third of the output, two thirds (and the
  // container stops), the whole.
  fake.on("GET", "/containers/c1/logs",
          [stop = stopped, count = std::make_shared<std::atomic<int>>(0)](const EngineRequest&) {
            const int n = count->fetch_add(1);
            if (n == 1) stop->open();
            return EngineReply::chunked_reply(200, {first_frames(n >= 2 ? 40 : (n + 1) * 14)});
          });
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  EXPECT_EQ(server.content(kBucketId, "#stdout"), output.out);
  EXPECT_EQ(server.content(kBucketId, "#stderr"), output.err);
  EXPECT_EQ(log_readings(), 3u);
  auto logs = fake.requests("GET", "/containers/c1/logs");
  EXPECT_EQ(logs.front().query_value("stdout"), "true");
  EXPECT_EQ(logs.front().query_value("stderr"), "true");
  EXPECT_THAT(log->messages(base::log::Level::Warn),
              ::testing::Contains("Output stream of container 'c1' ended while container 'c1' "
                                  "runs: reading its output again"));
}

// The stream's end that the container's stop follows is the output's end: no log read.
TEST_F(CutOutputTest, AStreamThatEndsAsTheContainerStopsIsTheOutputsEnd) {
  auto output = container_output();
  fake.on("POST", "/containers/c1/attach",
          EngineReply::taken_over([stop = stopped, output](int fd) {
            (void)engine_write(fd, kHijackedHead + output.frames);
            stop->open();
          }));
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  EXPECT_EQ(server.content(kBucketId, "#stdout"), output.out);
  EXPECT_TRUE(fake.requests("GET", "/containers/c1/logs").empty());
  EXPECT_TRUE(log->messages(base::log::Level::Warn).empty());
}

// Where the log cannot give the output (a log driver that keeps nothing, a container that
// ran before, a log that holds less), the command fails naming the stream.
TEST_F(CutOutputTest, AnOutputThatCannotBeReadAgainFailsNamingTheStream) {
  auto output = container_output();
  const std::string half = output.frames.substr(0, 4 * engine_frame(1, "out-0\n").size());
  struct Case {
    const char* name;
    const char* state;
    EngineReply logs;
    std::string failure;
  };
  const std::string cut = "Output stream of container 'c1' ended while container 'c1' runs";
  const Case cases[] = {
      {"a log driver that keeps nothing", "created",
       EngineReply::error(501, "configured logging driver does not support reading"),
       cut + ", and the log of container 'c1' cannot be read: "},
      {"a container that ran before", "exited", EngineReply::chunked_reply(200, {output.frames}),
       cut + ", and its output cannot be read again: container 'c1' ran before"},
      {"a log that holds less", "created",
       EngineReply::chunked_reply(200, {engine_frame(1, "out-0\n")}),
       "Output stream of container 'c1': the log of container 'c1' holds less than was "
       "forwarded"},
      {"a log that differs", "created",
       EngineReply::chunked_reply(200, {engine_frame(1, "OUT-0\nout-1\n")}),
       "Output stream of container 'c1': the log of container 'c1' differs from what was "
       "forwarded"},
  };
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    inspect_container(R"({"AttachStdout":true,"AttachStderr":true})", c.state);
    attach_gives(half);
    fake.on("GET", "/containers/c1/logs", [stop = stopped, reply = c.logs](const EngineRequest&) {
      stop->open();
      return reply;
    });
    auto t = task(DockerCommand{DockerCommand::StartContainer{"c1", false}});
    t.bucket_id = ++bucket;
    auto outcome = run_task(std::move(t), settings());
    ASSERT_TRUE(outcome);
    EXPECT_THAT(err(result()), ::testing::StartsWith("JobExecutionError: " + c.failure));
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
    EXPECT_THAT(log->messages(base::log::Level::Error),
                ::testing::Contains(::testing::StartsWith(c.failure)));
  }
}

// A cut before "#stdin" was written whole leaves unknown how much of it the container
// took: the output is mended, and the command fails naming "#stdin".
TEST_F(CutOutputTest, ACutBeforeTheInputWasWrittenWholeFailsNamingStdin) {
  auto output = container_output();
  inspect_container(
      R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"OpenStdin":true,)"
      R"("StdinOnce":true})");
  server.open_key(kBucketId, "#stdin");  // its first piece never comes
  attach_gives(output.frames.substr(0, 2 * engine_frame(1, "out-0\n").size()));
  fake.on("GET", "/containers/c1/logs", [stop = stopped, output](const EngineRequest&) {
    stop->open();
    return EngineReply::chunked_reply(200, {output.frames});
  });
  auto r = start();
  EXPECT_EQ(err(r),
            "JobExecutionError: '#stdin' was cut off before it was written whole: how much of it "
            "container 'c1' took cannot be known");
  EXPECT_EQ(server.content(kBucketId, "#stdout"), output.out);
  EXPECT_EQ(server.content(kBucketId, "#stderr"), output.err);
}

// A stream that ends with the container's stop before its input was written whole: the
// cut may have closed the input and so stopped the container. Its log tells: one that holds
// more was cut (the rest is forwarded, and "#stdin" named); one that holds no more was the
// container's own end.
TEST_F(CutOutputTest, AStopBeforeTheInputWasWrittenIsCheckedInTheLog) {
  auto output = container_output();
  const std::string half = output.frames.substr(0, 2 * engine_frame(1, "out-0\n").size());
  struct Case {
    const char* name;
    std::string log;
    bool cut;
  };
  const Case cases[] = {{"the log holds more", output.frames, true},
                        {"the log holds no more", half, false}};
  std::uint64_t bucket = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    inspect_container(
        R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"OpenStdin":true,)"
        R"("StdinOnce":true})");
    server.open_key(++bucket, "#stdin");  // its first piece never comes
    fake.on("POST", "/containers/c1/attach",
            EngineReply::taken_over([stop = stopped, half](int fd) {
              (void)engine_write(fd, kHijackedHead + half);
              stop->open();
            }));
    fake.on("GET", "/containers/c1/logs", EngineReply::chunked_reply(200, {c.log}));
    auto t = task(DockerCommand{DockerCommand::StartContainer{"c1", false}});
    t.bucket_id = bucket;
    auto outcome = run_task(std::move(t), settings());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(log_readings(), 1u);
    if (c.cut) {
      EXPECT_THAT(err(result()), ::testing::StartsWith("JobExecutionError: '#stdin' was cut off"));
      EXPECT_EQ(server.content(bucket, "#stdout"), output.out);
      EXPECT_EQ(server.content(bucket, "#stderr"), output.err);
    } else {
      EXPECT_EQ(exit_code(result()), 0) << sent_result();
      EXPECT_EQ(server.content(bucket, "#stdout"), "out-0\n");
    }
  }
}

// Nothing to attach: no attach request (an engine may refuse one that asks for no
// stream), and no wait registered before the start.
TEST_F(CutOutputTest, NothingToAttachGoesStraightToTheStart) {
  inspect_container(R"({"AttachStdin":false,"AttachStdout":false,"AttachStderr":false})");
  stopped->open();
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  EXPECT_THAT(fake.request_lines(),
              ::testing::ElementsAre("GET /containers/c1/json", "POST /containers/c1/start",
                                     "POST /containers/c1/wait"));
}

// The creation's labels say what is attached, over an inspection that may have lost it
// (Podman reports every attach flag false).
TEST_F(CutOutputTest, TheCreationsLabelsSayWhatIsAttached) {
  inspect_container(
      R"({"AttachStdin":false,"AttachStdout":false,"AttachStderr":true,"StdinOnce":false,)"
      R"("Labels":{"vorncompute":"true","vorncompute.attach_stdin":"false",)"
      R"("vorncompute.attach_stdout":"true","vorncompute.attach_stderr":"false",)"
      R"("vorncompute.stdin_once":"true"}})");
  auto output = container_output();
  fake.on("POST", "/containers/c1/attach",
          EngineReply::taken_over([stop = stopped, output](int fd) {
            (void)engine_write(fd, kHijackedHead + engine_frame(1, output.out));
            stop->open();
          }));
  auto r = start();
  EXPECT_EQ(exit_code(r), 0) << sent_result();
  auto attach = fake.requests("POST", "/containers/c1/attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0].query_value("stdin"), "false");
  EXPECT_EQ(attach[0].query_value("stdout"), "true");
  EXPECT_EQ(attach[0].query_value("stderr"), "false");
  EXPECT_EQ(server.content(kBucketId, "#stdout"), output.out);
}

// A forwarding task that fails (here: it throws) fails the command naming its stream.
TEST_F(CutOutputTest, AForwardingTaskThatFailsFailsTheCommand) {
  auto output = container_output();
  fake.on("POST", "/containers/c1/attach",
          EngineReply::taken_over([stop = stopped, output](int fd) {
            (void)engine_write(fd, kHijackedHead + output.frames);
            stop->open();
          }));
  {
    base::fault_point::Armed armed("output frame", 3);
    auto r = start();
    EXPECT_TRUE(armed.fired());
    EXPECT_THAT(err(r), ::testing::StartsWith(
                            "JobExecutionError: Output stream of container 'c1' failed: task "
                            "panicked"));
  }

  // The input's task.
  run_anew();
  inspect_container(
      R"({"AttachStdin":true,"AttachStdout":true,"AttachStderr":true,"OpenStdin":true,)"
      R"("StdinOnce":true})");
  server.put_file(8, "#stdin", "some input");
  base::fault_point::Armed armed("stdin piece");
  // The container runs until the input's task has met the fault.
  fake.on("POST", "/containers/c1/attach",
          EngineReply::taken_over([stop = stopped, output, &armed](int fd) {
            (void)engine_write(fd, kHijackedHead);
            for (int i = 0; i < 6000 && !armed.fired(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            (void)engine_write(fd, output.frames);
            stop->open();
          }));
  auto t = task(DockerCommand{DockerCommand::StartContainer{"c1", false}});
  t.bucket_id = 8;
  auto outcome = run_task(std::move(t), settings());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(armed.fired());
  EXPECT_THAT(err(result()),
              ::testing::StartsWith("JobExecutionError: Input stream '#stdin' of container 'c1' "
                                    "failed: task panicked"));
}

class CutExecTest : public CutOutputTest {
 protected:
  // The exec's inspections: "Running" true (with Podman's "ExitCode" 0) while `running`
  // says so, then false with 3; naming process `pid`, or once ended `ended_pid`.
  void inspect_exec(std::function<bool()> running, std::string pid = "4242",
                    std::optional<std::string> ended_pid = std::nullopt) {
    fake.on("GET", "/exec/e1/json", [running, pid, ended_pid](const EngineRequest&) {
      const bool runs = running();
      return EngineReply::json(
          200, std::string(R"({"OpenStdin":false,"OpenStdout":true,"OpenStderr":true,)") +
                   R"("ProcessConfig":{"tty":false},"ContainerID":"c1","Pid":)" +
                   (runs ? pid : ended_pid.value_or(pid)) + R"(,"Running":)" +
                   (runs ? "true" : "false") + R"(,"ExitCode":)" + (runs ? "0" : "3") + "}");
    });
  }
  // Running for the first `running_for` inspections.
  void inspect_exec(int running_for, std::string pid = "4242",
                    std::optional<std::string> ended_pid = std::nullopt) {
    inspect_exec([count = std::make_shared<std::atomic<int>>(0),
                  running_for] { return count->fetch_add(1) < running_for; },
                 std::move(pid), std::move(ended_pid));
  }
  // The exec's stream: `bytes`, then its end; whether it has ended (told just before the
  // connection is closed).
  std::shared_ptr<std::atomic<bool>> exec_gives(std::string bytes) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    fake.on("POST", "/exec/e1/start", EngineReply::taken_over([bytes, ended](int fd) {
              (void)engine_write(fd, kHijackedHead + bytes);
              ended->store(true);
            }));
    return ended;
  }
  void top_lists(std::string titles, std::string processes) {
    fake.on(
        "GET", "/containers/c1/top",
        EngineReply::json(200, R"({"Titles":)" + titles + R"(,"Processes":)" + processes + "}"));
  }
  json::Value start_exec(std::optional<CommandTaskSettings> with = std::nullopt) {
    auto outcome = run_task(task(DockerCommand{DockerCommand::StartExec{"e1", false, false}}),
                            with ? *with : settings());
    EXPECT_TRUE(outcome) << outcome.error().display();
    return result();
  }
};

// Its inspection says "Running": false while its process runs on (the Docker Engine's at
// once when the stream's client went away; Podman's a moment later, with "Pid" 0): the
// process list tells, and the command fails.
TEST_F(CutExecTest, AnExecStreamThatEndsWhileItsProcessRunsFailsNamingTheStream) {
  auto output = container_output();
  inspect_exec(0);
  exec_gives(output.frames.substr(0, 64));
  const std::string failure =
      "Output stream of exec 'e1' was cut short: it ended while the process of exec 'e1' runs";
  struct Case {
    const char* name;
    std::function<void()> list;
  };
  // Podman's own list of the container's processes, asked from the host's side: its
  // default list, made by the image's `ps`, is empty in an image without one.
  auto podman_top = [&] {
    fake.add_head_line("Libpod-Api-Version", "4.3.1");
    fake.on("GET", "/containers/c1/top", [](const EngineRequest& request) {
      if (request.query_value("ps_args") == "hpid") {
        return EngineReply::json(200, R"({"Titles":["HPID"],"Processes":[["4242"]]})");
      }
      return EngineReply::json(200, "");
    });
  };
  const Case cases[] = {
      {"the Docker Engine's list",
       [&] { top_lists(R"(["UID","PID","PPID","CMD"])", R"([["root","4242","1","sleep 9"]])"); }},
      {"Podman's, from the host's side", podman_top},
      {"Podman's inspection, which names no process once it calls the exec ended",
       [&] {
         inspect_exec(2, "4242", "0");
         podman_top();
       }},
  };
  std::uint64_t bucket = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    c.list();
    auto t = task(DockerCommand{DockerCommand::StartExec{"e1", false, false}});
    t.bucket_id = ++bucket;
    auto outcome = run_task(std::move(t), settings());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(err(result()), "JobExecutionError: " + failure);
    EXPECT_THAT(log->messages(base::log::Level::Warn),
                ::testing::Contains(::testing::StartsWith(
                    "Output stream of exec 'e1' ended while its process runs")));
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }
}

// An exec has ended when its inspection says "Running": false, whatever "ExitCode" says
// before (Podman gives 0 while it runs); a process gone from the list has ended.
TEST_F(CutExecTest, AnExecHasEndedWhenItsInspectionSaysItNoLongerRuns) {
  auto output = container_output();
  auto ended = exec_gives(output.frames);
  inspect_exec([ended] { return !ended->load(); });
  top_lists(R"(["UID","PID","PPID","CMD"])", R"([["root","1","0","sleep 60"]])");
  auto r = start_exec();
  EXPECT_EQ(exit_code(r), 3) << sent_result();
  EXPECT_EQ(server.content(kBucketId, "#stdout"), output.out);
  EXPECT_TRUE(log->messages(base::log::Level::Warn).empty());

  // A stopped container has no list: its processes have ended. The Docker Engine refuses to
  // list them; Podman lists none, and the container's state says it has stopped.
  for (const bool podman : {false, true}) {
    SCOPED_TRACE(podman ? "Podman" : "the Docker Engine");
    run_anew();
    inspect_exec(0);
    if (podman) {
      fake.add_head_line("Libpod-Api-Version", "4.3.1");
      fake.on("GET", "/containers/c1/top", EngineReply::json(200, ""));
      inspect_container(R"({"AttachStdout":true})", "exited");
    } else {
      fake.on("GET", "/containers/c1/top", EngineReply::error(409, "container c1 is not running"));
    }
    auto t = task(DockerCommand{DockerCommand::StartExec{"e1", false, false}});
    t.bucket_id = podman ? 9 : 8;
    auto outcome = run_task(std::move(t), settings());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(exit_code(result()), 3) << sent_result();
  }
  // An engine that lists no process of a container that runs has not told: the command
  // fails, not taking it for the process's end.
  run_anew();
  inspect_exec(0);
  fake.on("GET", "/containers/c1/top",
          EngineReply::json(200, R"({"Titles":["HPID"],"Processes":[]})"));
  inspect_container(R"({"AttachStdout":true})", "running");
  // The list is asked for again until the engine's calls give up: half a second here.
  auto quick = settings();
  quick.engine.streams.give_up_after = std::chrono::milliseconds(500);
  ASSERT_TRUE(run_task(task(DockerCommand{DockerCommand::StartExec{"e1", false, false}}), quick));
  EXPECT_THAT(err(result()),
              ::testing::StartsWith("JobExecutionError: Output stream of exec 'e1' ended, and "
                                    "whether its process ended with it cannot be told: "));
}

// A process still shown running at the first look after its stream's end did not close
// its streams as it exited: the stream was cut, however soon it ends after (here at the
// look after that). Only the engine's lag in showing the end is allowed for.
TEST_F(CutExecTest, AnExecShownRunningAfterItsStreamEndedWasCutHoweverSoonItEnds) {
  auto output = container_output();
  struct Case {
    const char* name;
    std::chrono::milliseconds lag;
    bool cut;
  };
  const Case cases[] = {
      {"no lag allowed", std::chrono::milliseconds(0), true},
      {"ended within the engine's lag", std::chrono::milliseconds(60000), false},
  };
  std::uint64_t bucket = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_anew();
    auto ended = exec_gives(output.frames);
    // Running until two looks after the stream's end have been answered (one may have been
    // on its way as the stream ended), then ended; its process then no longer listed.
    inspect_exec([ended, after = std::make_shared<std::atomic<int>>(0)] {
      return !ended->load() || after->fetch_add(1) < 2;
    });
    top_lists(R"(["UID","PID","PPID","CMD"])", R"([["root","1","0","sleep 60"]])");
    auto s = settings();
    s.engine.streams.exec_end_lag = c.lag;
    auto t = task(DockerCommand{DockerCommand::StartExec{"e1", false, false}});
    t.bucket_id = ++bucket;
    auto outcome = run_task(std::move(t), s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(server.content(bucket, "#stdout"), output.out);
    if (c.cut) {
      EXPECT_EQ(err(result()),
                "JobExecutionError: Output stream of exec 'e1' was cut short: it ended while the "
                "process of exec 'e1' runs");
    } else {
      EXPECT_EQ(exit_code(result()), 3) << sent_result();
    }
  }
}

// The exec's inspection, while its input flows, is asked again when it fails (here: it
// does not answer within the client's time-out); "#stdin" is forwarded on, not given up
// as if the process had ended. An inspection that keeps failing fails the input side.
TEST_F(CutExecTest, AFailedInspectionIsAskedAgainAndFailsTheInputWhenItKeepsFailing) {
  const std::string first = "first line\n";
  const std::string second = "second line\n";
  struct Case {
    const char* name;
    // Which inspections do not answer: from the second on, one or all.
    bool keeps_failing;
  };
  for (const Case c : {Case{"once", false}, Case{"every time", true}}) {
    SCOPED_TRACE(c.name);
    run_anew();
    const std::uint64_t bucket = c.keeps_failing ? 302 : 301;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The process echoes its input until its end, as `cat` would.
    fake.on("POST", "/exec/e1/start", EngineReply::taken_over([ended](int fd) {
              (void)engine_write(fd, kHijackedHead);
              char buffer[4096];
              while (true) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                (void)engine_write(fd, engine_frame(1, std::string_view(buffer, n)));
              }
              ended->store(true);
            }));
    auto released = std::make_shared<Gate>();
    auto count = std::make_shared<std::atomic<int>>(0);
    fake.on("GET", "/exec/e1/json",
            [ended, released, count, keeps = c.keeps_failing](const EngineRequest&) {
              const int n = count->fetch_add(1);
              if (n == 1 || (keeps && n >= 1)) (void)released->wait();
              const bool runs = !ended->load();
              return EngineReply::json(
                  200, std::string(R"({"OpenStdin":true,"OpenStdout":true,"OpenStderr":false,)") +
                           R"("ProcessConfig":{"tty":false},"ContainerID":"c1","Pid":4242,)" +
                           R"("Running":)" + (runs ? "true" : "false") + R"(,"ExitCode":)" +
                           (runs ? "0" : "3") + "}");
            });
    top_lists(R"(["UID","PID","PPID","CMD"])", R"([["root","1","0","sleep 60"]])");
    server.open_key(bucket, "#stdin");
    server.put_piece(bucket, "#stdin", first);
    std::thread feeder;
    if (!c.keeps_failing) {
      // The inspection after the one that failed (open_exec's is the first).
      feeder = std::thread([&] {
        EXPECT_TRUE(fake.wait_for("GET", "/exec/e1/json", 3));
        server.put_piece(bucket, "#stdin", second);
        server.put_eof(bucket, "#stdin");
      });
    }
    auto s = settings();
    s.engine.client->request_timeout = std::chrono::milliseconds(100);
    s.engine.streams.give_up_after = std::chrono::milliseconds(500);
    auto t = task(DockerCommand{DockerCommand::StartExec{"e1", false, false}});
    t.bucket_id = bucket;
    auto outcome = run_task(std::move(t), s);
    released->open();
    if (feeder.joinable()) feeder.join();
    ASSERT_TRUE(outcome);
    if (!c.keeps_failing) {
      EXPECT_EQ(exit_code(result()), 3) << sent_result();
      EXPECT_EQ(server.content(bucket, "#stdout"), first + second);
      continue;
    }
    EXPECT_THAT(err(result()), ::testing::HasSubstr("no reply from the Docker Engine within"))
        << sent_result();
    EXPECT_THAT(log->messages(base::log::Level::Error),
                ::testing::Contains(::testing::StartsWith(
                    "Input stream '#stdin' of exec 'e1' failed: Timeout error")));
    EXPECT_EQ(server.content(bucket, "#stdout"), first);
  }
}

// The exec's own forwarding task failing fails the command as well.
TEST_F(CutExecTest, AnExecForwardingThatFailsFailsTheCommand) {
  auto output = container_output();
  inspect_exec(0);
  exec_gives(output.frames);
  top_lists(R"(["PID"])", R"([])");
  base::fault_point::Armed armed("output frame", 2);
  auto r = start_exec();
  EXPECT_TRUE(armed.fired());
  EXPECT_THAT(err(r), ::testing::StartsWith(
                          "JobExecutionError: Output stream of exec 'e1' failed: task panicked"));
}

}  // namespace
}  // namespace provider::execution::testing
