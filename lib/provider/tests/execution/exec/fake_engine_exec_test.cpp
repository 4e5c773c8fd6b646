// An exec's output stream, from a fake engine, through the whole command task of
// StartExec, on real time (the exec's end is told by its inspections, looked at every
// `poll_pause`): a stream that ends while the exec's process runs, however soon it ends
// after, fails naming the stream; an exec has ended when its inspection says it no longer
// runs and its process is gone from the container's list (from the host's side on
// Podman); an inspection that fails is asked again, and fails the input side when it
// keeps failing; a forwarding task that fails fails the command. (Against the real
// engines: cut_exec_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/walled.h"
#include "cut_task_fixture.h"

namespace provider::execution::testing {
namespace {

using test_support::engine_frame;
using test_support::engine_write;
using test_support::EngineReply;
using test_support::EngineRequest;
using vornlib::messages::DockerCommand;

// The configuration of the exec's container.
constexpr const char* kContainerConfig =
    R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":true})";

// The output an exec writes: 40 lines on each stream, as frames.
struct Output {
  std::string out;
  std::string err;
  std::string frames;
};
Output exec_output() {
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

// The exec's inspection: the streams it opened (stdout always), its process `pid`, and
// "Running" with Podman's "ExitCode" 0 while it `runs`, else ended with 3.
EngineReply exec_inspection(bool open_stdin, bool open_stderr, const std::string& pid, bool runs) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  return EngineReply::json(200, std::string(R"({"OpenStdin":)") + flag(open_stdin) +
                                    R"(,"OpenStdout":true,"OpenStderr":)" + flag(open_stderr) +
                                    R"(,"ProcessConfig":{"tty":false},"ContainerID":"c1","Pid":)" +
                                    pid + R"(,"Running":)" + flag(runs) + R"(,"ExitCode":)" +
                                    (runs ? "0" : "3") + "}");
}

class CutExecTest : public CutTaskFixture {
 protected:
  CutExecTest() : CutTaskFixture("vorn-fake-engine-exec") {}
  void SetUp() override {
    CutTaskFixture::SetUp();
    inspect_container(kContainerConfig, "created");
  }
  // Another run, for a next case of the test's: an exec of its own (what the watch on the
  // exec of a run before may still ask on its way out answers nothing of this one's), the
  // exec's container as at the start, the Docker Engine's replies, and no request or log
  // record of the runs before.
  void run_anew() {
    ++run_;
    inspect_container(kContainerConfig, "created");
    fake.clear_head_lines();
    clear_records();
  }
  // The inspection of the exec's container: `config` and its state.
  void inspect_container(const std::string& config, const std::string& state) {
    fake.on("GET", "/containers/c1/json",
            EngineReply::json(200, R"({"Id":"c1","State":{"Status":")" + state + R"("},"Config":)" +
                                       config + "}"));
  }
  // The exec's inspections (of its outputs): running while `running` says so; naming
  // process `pid`, or once ended `ended_pid`.
  void inspect_exec(std::function<bool()> running, std::string pid = "4242",
                    std::optional<std::string> ended_pid = std::nullopt) {
    fake.on("GET", "/exec/" + exec_id() + "/json", [running, pid, ended_pid](const EngineRequest&) {
      const bool runs = running();
      return exec_inspection(false, true, runs ? pid : ended_pid.value_or(pid), runs);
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
    fake.on("POST", "/exec/" + exec_id() + "/start",
            EngineReply::taken_over([bytes, ended](int fd) {
              (void)engine_write(fd, kHijackedHead + bytes);
              ended->store(true);
            }));
    return ended;
  }
  // The exec of this run: "e1", then "e2" for the next, and so on.
  std::string exec_id() const { return "e" + std::to_string(run_); }
  int run_ = 1;

  void top_lists(std::string titles, std::string processes) {
    fake.on(
        "GET", "/containers/c1/top",
        EngineReply::json(200, R"({"Titles":)" + titles + R"(,"Processes":)" + processes + "}"));
  }
  // StartExec of the run's exec as a task on `bucket`; the "result" object of its one
  // result.
  json::Value start_exec(std::uint64_t bucket = kBucketId,
                         std::optional<CommandTaskSettings> with = std::nullopt) {
    auto t = task(DockerCommand{DockerCommand::StartExec{exec_id(), false, false}});
    t.bucket_id = bucket;
    auto outcome = run_task(std::move(t), with ? *with : settings());
    EXPECT_TRUE(outcome) << outcome.error().display();
    return result_of();
  }
};

// Its inspection says "Running": false while its process runs on (the Docker Engine's at
// once when the stream's client went away; Podman's a moment later, with "Pid" 0): the
// process list tells, and the command fails.
TEST_F(CutExecTest, AnExecStreamThatEndsWhileItsProcessRunsFailsNamingTheStream) {
  auto output = exec_output();
  struct Case {
    const char* name;
    std::function<void()> list;
  };
  // Podman's own list of the container's processes, asked from the host's side: its
  // default list, made by the image's `ps`, is empty in an image without one.
  auto podman_top = [&] {
    as_podman();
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
    inspect_exec(0);
    exec_gives(output.frames.substr(0, 64));
    c.list();
    const std::string stream = "Output stream of exec '" + exec_id() + "'";
    EXPECT_EQ(err(start_exec(++bucket)),
              "JobExecutionError: " + stream +
                  " was cut short: it ended while the process of exec '" + exec_id() + "' runs");
    EXPECT_THAT(
        log->messages(base::log::Level::Warn),
        ::testing::Contains(::testing::StartsWith(stream + " ended while its process runs")));
    EXPECT_TRUE(server.has_eof(bucket, "#stdout") && server.has_eof(bucket, "#stderr"));
  }
}

// An exec has ended when its inspection says "Running": false, whatever "ExitCode" says
// before (Podman gives 0 while it runs); a process gone from the list has ended.
TEST_F(CutExecTest, AnExecHasEndedWhenItsInspectionSaysItNoLongerRuns) {
  auto output = exec_output();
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
    exec_gives(output.frames);
    inspect_exec(0);
    if (podman) {
      as_podman();
      fake.on("GET", "/containers/c1/top", EngineReply::json(200, ""));
      inspect_container(R"({"AttachStdout":true})", "exited");
    } else {
      fake.on("GET", "/containers/c1/top", EngineReply::error(409, "container c1 is not running"));
    }
    EXPECT_EQ(exit_code(start_exec(podman ? 9 : 8)), 3) << sent_result();
  }
  // An engine that gives no list of a container that runs has not told: it lists no
  // process, or refuses the list for another reason than the container's stop (here
  // Podman's, its `ps` killed). The command fails, not taking either for the process's end.
  const std::pair<const char*, EngineReply> no_lists[] = {
      {"no process listed", EngineReply::json(200, R"({"Titles":["HPID"],"Processes":[]})")},
      {"a refusal", EngineReply::error(500, "ps: signal: killed")},
  };
  for (const auto& [name, reply] : no_lists) {
    SCOPED_TRACE(name);
    run_anew();
    exec_gives(output.frames);
    inspect_exec(0);
    as_podman();
    fake.on("GET", "/containers/c1/top", reply);
    inspect_container(R"({"AttachStdout":true})", "running");
    // The list is asked for again until the engine's calls give up: half a second here.
    auto quick = settings();
    quick.engine.streams.give_up_after = std::chrono::milliseconds(500);
    EXPECT_THAT(err(start_exec(kBucketId, quick)),
                ::testing::StartsWith("JobExecutionError: Output stream of exec '" + exec_id() +
                                      "' ended, and whether its process ended with it cannot be "
                                      "told: "));
  }
}

// A process still shown running at the first look after its stream's end did not close
// its streams as it exited: the stream was cut, however soon it ends after (here at the
// look after that). Only the engine's lag in showing the end is allowed for.
TEST_F(CutExecTest, AnExecShownRunningAfterItsStreamEndedWasCutHoweverSoonItEnds) {
  auto output = exec_output();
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
    auto r = start_exec(++bucket, s);
    EXPECT_EQ(server.content(bucket, "#stdout"), output.out);
    if (c.cut) {
      EXPECT_EQ(err(r), "JobExecutionError: Output stream of exec '" + exec_id() +
                            "' was cut short: it ended while the process of exec '" + exec_id() +
                            "' runs");
    } else {
      EXPECT_EQ(exit_code(r), 3) << sent_result();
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
    fake.on("POST", "/exec/" + exec_id() + "/start", EngineReply::taken_over([ended](int fd) {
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
    fake.on("GET", "/exec/" + exec_id() + "/json",
            [ended, released, count, keeps = c.keeps_failing](const EngineRequest&) {
              const int n = count->fetch_add(1);
              if (n == 1 || (keeps && n >= 1)) (void)released->wait();
              return exec_inspection(true, false, "4242", !ended->load());
            });
    top_lists(R"(["UID","PID","PPID","CMD"])", R"([["root","1","0","sleep 60"]])");
    server.open_key(bucket, "#stdin");
    server.put_piece(bucket, "#stdin", first);
    std::thread feeder;
    if (!c.keeps_failing) {
      // The inspection after the one that failed (open_exec's is the first).
      feeder = std::thread([&] {
        EXPECT_TRUE(fake.wait_for("GET", "/exec/" + exec_id() + "/json", 3));
        server.put_piece(bucket, "#stdin", second);
        server.put_eof(bucket, "#stdin");
      });
    }
    auto s = settings();
    s.engine.client->request_timeout = std::chrono::milliseconds(100);
    s.engine.streams.give_up_after = std::chrono::milliseconds(500);
    auto r = start_exec(bucket, s);
    released->open();
    if (feeder.joinable()) feeder.join();
    if (!c.keeps_failing) {
      EXPECT_EQ(exit_code(r), 3) << sent_result();
      EXPECT_EQ(server.content(bucket, "#stdout"), first + second);
      continue;
    }
    EXPECT_THAT(err(r), ::testing::HasSubstr("no reply from the Docker Engine within"))
        << sent_result();
    EXPECT_THAT(log->messages(base::log::Level::Error),
                ::testing::Contains(::testing::StartsWith("Input stream '#stdin' of exec '" +
                                                          exec_id() + "' failed: Timeout error")));
    EXPECT_EQ(server.content(bucket, "#stdout"), first);
  }
}

// The exec's own forwarding task failing fails the command as well.
TEST_F(CutExecTest, AnExecForwardingThatFailsFailsTheCommand) {
  auto output = exec_output();
  inspect_exec(0);
  exec_gives(output.frames);
  top_lists(R"(["PID"])", R"([])");
  base::fault_point::Armed armed("output frame", 2);
  auto r = start_exec();
  EXPECT_TRUE(armed.fired());
  EXPECT_THAT(err(r), ::testing::StartsWith("JobExecutionError: Output stream of exec '" +
                                            exec_id() + "' failed: task panicked"));
}

}  // namespace
}  // namespace provider::execution::testing
