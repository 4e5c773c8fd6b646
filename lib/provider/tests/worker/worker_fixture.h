// A worker wired to the fake server, a configuration store in a folder of its own, a
// virtual clock and service doubles; and a driver that moves virtual time whenever the
// worker sleeps, so that every request's virtual instant is exact.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/run_time.h"
#include "config/all_configs.h"
#include "platform/memory_secret_store.h"
#include "provider/worker/state.h"
#include "provider/worker/worker.h"
#include "test_support/fake_server.h"
#include "test_support/temp_dir.h"

namespace provider::worker::testing {

namespace asio = boost::asio;
namespace cfg = config::all_configs;
using provider::worker::SharedWorker;
using test_support::FakeServer;
using test_support::RecordedRequest;
using test_support::Reply;
using namespace std::chrono_literals;

inline constexpr const char* kNodeId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline constexpr const char* kToken = "token-1";

// One request as the server saw it, with the virtual instant (ms since the test began).
struct Seen {
  std::string what;  // "POST /client/validate", ...
  long long at_ms;
  std::string body;
};

inline std::string command_context(std::uint64_t id) {
  return R"({"command_id":)" + std::to_string(id) +
         R"(,"cluster_name":"c","node_name":"node-a","bucket_id":7,"command":)"
         R"({"Docker":{"version":"V027","type":"StartContainer","container":"web","detach":true}}})";
}

inline std::string queue_reply(const std::string& context) {
  return R"({"version":"V023","context":)" + context + "}";
}

class WorkerFixture : public ::testing::Test {
 protected:
  WorkerFixture() : store_(make_context()) {
    auto locked = store_.lock_blocking();
    cfg::set_config(locked->credentials, config::Credentials{"me@example.org", "pw"},
                    store_.context());
    start_ = clock_.now();
    script_session();
  }

  ~WorkerFixture() override {
    if (thread_.joinable()) thread_.join();
    stop_driver();
  }

  cfg::Context make_context() {
    cfg::Context context;
    auto dir = dir_.path();
    context.config_dir = [dir]() -> base::Result<std::filesystem::path, config::DirectoryError> {
      return dir;
    };
    context.secrets = &secrets_;
    // The secret store is asked again on the worker's virtual time.
    context.retry = std::make_shared<cfg::SecretRetry>(cfg::SecretRetrySettings{}, &clock_);
    return context;
  }

  long long now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
  }

  // Every route records its request with the virtual instant, then answers from `replies`
  // (the last one repeating) or the session default.
  void route(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    auto key = method + " " + path;
    {
      std::lock_guard lock(mutex_);
      scripts_[key] = std::move(replies);
      cursor_[key] = 0;
    }
    server_.on(method, path).reply_with([this, key](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      auto what = request.method + " " + request.path;
      seen_.push_back(Seen{what, now_ms(), request.body});
      auto& script = scripts_[key];
      auto& at = cursor_[key];
      Reply reply = script[std::min(at, script.size() - 1)];
      ++at;
      return reply;
    });
  }

  void script_session() {
    route("POST", "/client/validate", {Reply::json(200, R"({"update_required":false})")});
    route("POST", "/auth/login", {Reply::json(200, std::string(R"({"token":")") + kToken + "\"}")});
    route("POST", "/nodes/register",
          {Reply::json(200, std::string(R"({"version":"V021","id":")") + kNodeId + "\"}")});
    route("POST", "/nodes/*/update-status", {Reply::empty(200)});
    route("POST", "/nodes/*/update-capabilities", {Reply::empty(200)});
    route("GET", "/nodes/*/commands/queue", {Reply::json(200, queue_reply("null"))});
    route("PUT", "/nodes/*/commands/*/heartbeat", {Reply::empty(200)});
    route("PUT", "/nodes/*/commands/*/result", {Reply::empty(200)});
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The requests in order as "WHAT @ms".
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.what + " @" + std::to_string(s.at_ms));
    return out;
  }
  std::size_t count(const std::string& what) const {
    std::size_t n = 0;
    for (const auto& s : seen()) n += s.what == what;
    return n;
  }

  provider::worker::WorkerServices doubles() {
    provider::worker::WorkerServices services;
    services.collect_system_info = [] {
      provider::SystemInfo info;
      info.cpu.vendor = "TestVendor";
      return info;
    };
    services.system_info_to_toml = [](const provider::SystemInfo& info)
        -> base::Result<std::string, provider::wrapped::TomlSerError> {
      return {boost::system::in_place_value, "[cpu]\nvendor = \"" + info.cpu.vendor + "\"\n"};
    };
    services.update_capabilities_step =
        [this](provider::worker::NodeClient client, const provider::worker::LastRunTable&,
               SharedWorker worker) -> asio::awaitable<provider::worker::StepResult> {
      capability_steps_.fetch_add(1);
      // A step that gives no heed to the stop grace, as a hung Docker call would.
      if (capability_hangs_.load()) co_await never_.wait();
      if (capability_fails_.load()) {
        co_return provider::ProviderError::not_implemented_error("capabilities");
      }
      co_return provider::worker::next_state_now(provider::worker::Run{std::move(client)},
                                                 worker.clock());
    };
    services.run_command_task = [this](provider::worker::CommandTask task)
        -> asio::awaitable<provider::worker::CommandTaskResult> {
      {
        std::lock_guard lock(mutex_);
        tasks_seen_.push_back(task.command_id);
      }
      co_return provider::worker::CommandTaskResult();
    };
    return services;
  }

  provider::worker::WorkerSettings settings() {
    provider::worker::WorkerSettings s;
    s.clock = &clock_;
    s.config = &store_;
    s.server_address = server_.base_url();
    return s;
  }

  SharedWorker make_worker() {
    return provider::worker::new_shared_worker("vorn-desktop", doubles(), settings());
  }

  // Moves virtual time to the next deadline whenever something sleeps on the clock, on
  // a thread of its own, recording each move; never past the limit, where time stands
  // still until the test stops the worker.
  void start_driver() {
    driving_ = true;
    driver_ = std::thread([this] {
      while (driving_.load()) {
        if (!clock_.wait_for_sleepers(1, 20ms)) continue;
        auto next = clock_.next_deadline();
        if (!next) continue;
        auto step = *next - clock_.now();
        if (step < base::Clock::Duration::zero()) step = base::Clock::Duration::zero();
        if (const long long limit = limit_ms_; limit >= 0 && now_ms() < limit) {
          step = std::min<base::Clock::Duration>(step, std::chrono::milliseconds(limit - now_ms()));
        }
        {
          std::lock_guard lock(mutex_);
          advances_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        }
        if (limit_ms_ >= 0 && now_ms() >= limit_ms_) {
          std::this_thread::yield();
          continue;
        }
        clock_.advance(step);
      }
    });
  }
  void stop_driver() {
    driving_ = false;
    if (driver_.joinable()) driver_.join();
  }

  // Starts the worker thread and lets virtual time run up to `until_ms` (the driver stops
  // moving it there, so time stands still while the worker stops).
  void start_worker(SharedWorker worker, long long until_ms) {
    limit_ms_ = until_ms;
    start_driver();
    thread_ = std::thread(provider::worker::worker_thread_main, base::RunTime::on_calling_thread(),
                          worker);
  }
  // Waits until virtual time has reached the limit and the worker sleeps.
  void reach_limit() {
    while (now_ms() < limit_ms_) std::this_thread::yield();
    clock_.wait_for_sleepers(1);
  }
  // Stops the worker from this thread, as the Ctrl-C handler does.
  static void stop(const SharedWorker& worker) {
    auto held = worker.lock_blocking();
    provider::worker::stop_worker(*held);
  }
  void join_worker() {
    if (thread_.joinable()) thread_.join();
    stop_driver();
  }
  // The whole run: start, reach `until_ms`, stop, join.
  void run_worker_until(SharedWorker worker, long long until_ms) {
    start_worker(worker, until_ms);
    reach_limit();
    stop(worker);
    join_worker();
  }

  std::vector<long long> advances() const {
    std::lock_guard lock(mutex_);
    return advances_;
  }

  base::log::ScopedCapture capture_;
  test_support::TempDir dir_;
  platform::MemorySecretStore secrets_;
  cfg::ConfigStore store_;
  base::VirtualClock clock_;
  base::Clock::SteadyTime start_;
  FakeServer server_;

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::map<std::string, std::size_t> cursor_;
  std::vector<Seen> seen_;
  std::vector<long long> advances_;
  std::vector<std::uint64_t> tasks_seen_;
  std::atomic<int> capability_steps_{0};
  std::atomic<bool> capability_fails_{false};
  std::atomic<bool> capability_hangs_{false};
  base::Event never_;

  std::atomic<bool> driving_{false};
  std::atomic<long long> limit_ms_{-1};
  std::thread driver_;
  std::thread thread_;
};

}  // namespace provider::worker::testing
