// The run time's thread under the agent's real work: the worker runs in-process with its
// production command task against the fake server, and a probe measures how late a short
// timer on its thread fires (test_support/lag_probe.h).
//
// A secret store that never answers: the session bus is a socket that accepts and says
// nothing, and credentials.yml changes while a command runs. The reload that follows
// calls the store through the real helper (this program started again); the thread must
// go on with the command's heartbeats, and a stop must end within its bound with the
// node reported Offline, the helper still waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocking_job.h"
#include "base/run_time.h"
#include "platform/secret_store.h"
#include "provider/execution/command_task.h"
#include "test_support/fake_engine.h"
#include "test_support/lag_probe.h"
#include "test_support/scoped_env.h"
#include "test_support/silent_bus.h"
#include "test_support/temp_dir.h"
#include "worker_fixture.h"

namespace provider::execution::testing {
namespace {

namespace fs = std::filesystem;
namespace cfg = config::all_configs;
using namespace std::chrono_literals;
using test_support::EngineReply;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::SilentBus;
using worker::testing::queue_reply;
using worker::testing::WorkerFixture;
using SteadyClock = std::chrono::steady_clock;

// The instants at which heartbeats arrived.
class Heartbeats {
 public:
  void beat() {
    std::lock_guard lock(mutex_);
    at_.push_back(SteadyClock::now());
    changed_.notify_all();
  }
  // Waits for `n` more beats than there are now, at most `limit`.
  bool wait_for_more(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::size_t want = at_.size() + n;
    return changed_.wait_for(lock, limit, [&] { return at_.size() >= want; });
  }
  // The longest gap between two beats from `since` on, counting the gap from `since`.
  std::chrono::milliseconds longest_gap(SteadyClock::time_point since) const {
    std::lock_guard lock(mutex_);
    auto previous = since;
    SteadyClock::duration longest{};
    for (auto at : at_) {
      if (at < since) continue;
      longest = std::max(longest, at - previous);
      previous = at;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SteadyClock::time_point> at_;
};

class LagTest : public WorkerFixture {
 protected:
  void SetUp() override {
    // As the agent does at start: a peer that has gone is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    engine_.on("GET", "/containers/web/json",
               EngineReply::json(200, R"({"Id":"web","Config":{"AttachStdin":false,)"
                                      R"("AttachStdout":true,"AttachStderr":true,"Tty":false}})"));
    // The engine's kill of the command is held until the test lets it go.
    engine_.on("POST", "/containers/*/kill", EngineReply::taken_over([this](int fd) {
                 std::unique_lock lock(release_mutex_);
                 release_changed_.wait(lock, [this] { return released_; });
                 const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
                 (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
               }));
    server_.on("PUT", "/nodes/*/commands/*/heartbeat").reply_with([this](const RecordedRequest&) {
      beats_.beat();
      return Reply::empty(200);
    });
  }
  void TearDown() override { release_engine(); }

  void release_engine() {
    std::lock_guard lock(release_mutex_);
    released_ = true;
    release_changed_.notify_all();
  }

  // The real command task on the fake engine, on real time.
  worker::SharedWorker make_real_time_worker(cfg::ConfigStore& store) {
    auto services = doubles();
    CommandTaskSettings task;
    task.engine.temp_dir = engine_dir_.path();
    task.engine.client.emplace();
    task.engine.client->socket_path = engine_.socket_path();
    services.run_command_task = command_runner(task);
    auto s = settings();
    s.clock = nullptr;
    s.config = &store;
    s.stop_timeout = 3s;
    return provider::worker::new_shared_worker("vorn-desktop", services, s);
  }

  test_support::FakeEngine engine_;
  test_support::TempDir engine_dir_;
  Heartbeats beats_;
  std::mutex release_mutex_;
  std::condition_variable release_changed_;
  bool released_ = false;
};

std::string kill_command() {
  return R"({"command_id":9,"cluster_name":"c","node_name":"node-a","bucket_id":7,)"
         R"("command":{"Docker":{"version":"V027","type":"KillContainer","container":"web",)"
         R"("signal":null}}})";
}

void write_credentials(const fs::path& file, fs::file_time_type time) {
  std::ofstream(file) << "---\nemail: me@example.org\npassword: pw\n";
  fs::last_write_time(file, time);
}

TEST_F(LagTest, ASecretStoreThatNeverAnswersHoldsUpNeitherTheThreadNorTheStop) {
  test_support::TempDir config_dir;
  const fs::path credentials = config_dir.path() / "credentials.yml";
  write_credentials(credentials, fs::file_time_type::clock::now() - 1h);
  SilentBus bus(config_dir.path() / "bus");
  ASSERT_TRUE(bus.ready());

  test_support::ScopedEnv env;
  // At start there is no bus at all (no address, and none in the runtime folder): the
  // password stays in the file, as on a machine without a secret store.
  env.unset("DBUS_SESSION_BUS_ADDRESS")
      .set("XDG_RUNTIME_DIR", (config_dir.path() / "runtime").string())
      .unset("DISPLAY");
  // Longer than the test: the helper is still waiting when the worker stops.
  auto secrets = platform::make_secret_service_store(120s);
  cfg::Context context;
  context.config_dir =
      [dir = config_dir.path()]() -> base::Result<std::filesystem::path, config::DirectoryError> {
    return dir;
  };
  context.secrets = secrets.get();
  cfg::ConfigStore store(context);
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  route("GET", "/nodes/*/commands/queue",
        {Reply::json(200, queue_reply(kill_command())), Reply::json(200, queue_reply("null"))});
  auto worker = make_real_time_worker(store);
  std::thread thread(provider::worker::worker_thread_main, base::RunTime::on_calling_thread(),
                     worker);
  // Stopped and joined however the test ends.
  struct Joined {
    worker::SharedWorker worker;
    std::thread& thread;
    ~Joined() {
      stop(worker);
      if (thread.joinable()) thread.join();
    }
  } joined{worker, thread};
  const bool killing = engine_.wait_for("POST", "/containers/*/kill", 0, 30s).has_value();
  ASSERT_TRUE(killing);
  ASSERT_TRUE(beats_.wait_for_more(1, 10s));
  test_support::LagProbe probe(worker.executor());
  test_support::ControlLagProbe control;

  // The next look at the files finds credentials.yml newer: its password goes to the
  // store, whose helper connects to the bus and waits there.
  write_credentials(credentials, fs::file_time_type::clock::now());
  ASSERT_TRUE(bus.wait_for_connections(1, 30s)) << "the helper never reached the bus";
  const auto hung = SteadyClock::now();
  ASSERT_TRUE(beats_.wait_for_more(4, 20s)) << "the heartbeats stopped";
  EXPECT_LE(beats_.longest_gap(hung), 1000ms);

  const auto asked = SteadyClock::now();
  stop(worker);
  thread.join();
  const auto stop_took = SteadyClock::now() - asked;
  probe.stop();
  control.stop();
  EXPECT_GT(probe.firings(), 10);
  EXPECT_GT(control.firings(), 10);
  // What an idle thread of this process saw late at the same moments is the machine's.
  const auto beyond = test_support::lag_beyond(probe.samples(), control.samples());
  EXPECT_LT(beyond, test_support::lag_bound());
  EXPECT_LT(stop_took, 3s + 1s);
  auto statuses = server_.requests("POST", "/nodes/*/update-status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().body, R"({"version":"V021","Offline":null})");
  // The figures, for whoever compares runs.
  std::printf(
      "lag: worst %lld ms over %ld firings (an idle thread's %lld ms), %lld ms beyond the idle "
      "thread's at the same moments; heartbeat gap %lld ms; stop %lld ms\n",
      static_cast<long long>(probe.worst().count()), probe.firings(),
      static_cast<long long>(control.worst().count()), static_cast<long long>(beyond.count()),
      static_cast<long long>(beats_.longest_gap(hung).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));

  platform::end_secret_store_calls();
  EXPECT_TRUE(base::wait_for_blocking_jobs(SteadyClock::now() + 20s));
}

}  // namespace
}  // namespace provider::execution::testing
