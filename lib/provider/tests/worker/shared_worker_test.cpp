// The shared worker record and its three operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/run_time.h"
#include "provider/worker/worker.h"

namespace {

namespace asio = boost::asio;
using provider::worker::WorkerStatus;
using ::testing::ElementsAre;

// Only the version varies between calls, so two packages compare equal exactly when their versions
// match.
vornlib::messages::Package package(std::string version) {
  return vornlib::messages::Package{std::move(version), "https://u/p", "ab", 3};
}

// Counts calls of the stubbed `collect_system_info`. `FreshRecord` resets it because every test's
// `make()` also increments it.
std::atomic<int> collections{0};

provider::worker::SharedWorker make() {
  auto services = provider::worker::default_worker_services();
  services.collect_system_info = [] {
    ++collections;
    provider::SystemInfo info;
    info.memory.total_memory = 1024;
    return info;
  };
  return provider::worker::new_shared_worker("vorn-service", services);
}

// Creating the record collects system info exactly once. The worker starts not running, enabled,
// with no tasks or package, and `start_wait_over` is false until a stop is requested.
TEST(SharedWorkerTest, FreshRecord) {
  collections = 0;
  auto worker = make();
  EXPECT_EQ(collections.load(), 1);
  auto held = worker.lock_blocking();
  EXPECT_EQ(held->app_name, "vorn-service");
  EXPECT_EQ(held->system_info.memory.total_memory, 1024u);
  EXPECT_TRUE(held->tasks.empty());
  EXPECT_FALSE(held->update_package);
  EXPECT_FALSE(held->running);
  EXPECT_TRUE(held->enabled);
  EXPECT_EQ(held->status, WorkerStatus::Initial);
  EXPECT_FALSE(provider::worker::start_wait_over(*held));
}

// With false, `set_update_package` stores or clears the package and leaves the status as it was.
// With true, it also sets the status to UpdateRequired.
TEST(SharedWorkerTest, SetUpdatePackage) {
  auto worker = make();
  auto held = worker.lock_blocking();
  held->status = WorkerStatus::Connected;
  provider::worker::set_update_package(*held, package("1.0.0"), false);
  EXPECT_EQ(held->status, WorkerStatus::Connected);
  EXPECT_EQ(held->update_package, package("1.0.0"));
  provider::worker::set_update_package(*held, std::nullopt, false);
  EXPECT_FALSE(held->update_package);
  provider::worker::set_update_package(*held, package("2.0.0"), true);
  EXPECT_EQ(held->status, WorkerStatus::UpdateRequired);
  EXPECT_EQ(held->update_package, package("2.0.0"));
}

// A second `stop_worker` on a worker that is already stopped still logs "Stopping worker".
// `stop_requested` stays set, which makes `start_wait_over` true, and the shared stop signal is
// raised too.
TEST(SharedWorkerTest, StopWorkerLogsEveryTimeAndKeepsTheRequest) {
  base::log::ScopedCapture capture;
  auto worker = make();
  {
    auto held = worker.lock_blocking();
    held->running = true;
    provider::worker::stop_worker(*held);
    EXPECT_FALSE(held->running);
    provider::worker::stop_worker(*held);
    EXPECT_FALSE(held->running);
    EXPECT_TRUE(held->stop_requested);
    EXPECT_TRUE(provider::worker::start_wait_over(*held));
  }
  EXPECT_TRUE(worker.stop_signal().requested());
  EXPECT_THAT(capture.sink().messages(), ElementsAre("Stopping worker", "Stopping worker"));
  for (const auto& e : capture.sink().entries()) EXPECT_EQ(e.target, "provider::worker");
}

// The shell's wait looks at the record only when a holder changed what it waits on:
// the worker's own locks (several each poll) and changes of other fields cost it nothing.
TEST(SharedWorkerTest, AWaitOfTheShellLooksAgainOnlyWhenWhatItWaitsOnChanged) {
  struct Case {
    const char* what;
    std::function<void(provider::worker::Worker&)> change;
  };
  const std::vector<Case> cases = {
      {"running cleared", [](auto& w) { provider::worker::stop_worker(w); }},
      {"a package stored",
       [](auto& w) { provider::worker::set_update_package(w, package("2.0.0"), false); }},
      {"an update required", [](auto& w) { w.status = WorkerStatus::UpdateRequired; }},
      {"the thread ended", [](auto& w) { w.thread_ended = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto worker = make();
    // With `running` set, the predicate is false at first, so the shell thread has to sleep.
    worker.lock_blocking()->running = true;
    std::atomic<int> looks{0};
    std::atomic<bool> woke{false};
    std::thread shell([&] {
      // `lock_blocking_when` evaluates the predicate under the lock and returns the held lock once
      // it is true. `looks` counts every evaluation.
      auto held = worker.lock_blocking_when([&](const provider::worker::Worker& w) {
        ++looks;
        return !w.running || w.update_package || w.status == WorkerStatus::UpdateRequired ||
               w.thread_ended;
      });
      woke = true;
    });
    // Asleep, having looked once and found nothing to do.
    ASSERT_TRUE(worker.wait_for_change_waiters(1, std::chrono::seconds(60)));
    // Locks that change nothing it waits on, or only other fields.
    for (int i = 0; i < 50; ++i) {
      auto held = worker.lock_blocking();
      held->enabled = (i % 2) == 0;
    }
    EXPECT_EQ(looks.load(), 1);
    EXPECT_FALSE(woke.load());
    {
      auto held = worker.lock_blocking();
      // Releasing this lock after a watched change makes the shell look exactly once more, giving
      // two looks in all, and then return.
      c.change(*held);
    }
    shell.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(looks.load(), 2);
  }
}

// A fresh record is not running, so the predicate holds on the first look and `lock_blocking_when`
// returns without sleeping.
TEST(SharedWorkerTest, AWaitOfTheShellThatIsOverAlreadyEndsAtOnce) {
  auto worker = make();
  int looks = 0;
  auto held = worker.lock_blocking_when([&](const provider::worker::Worker& w) {
    ++looks;
    return !w.running;
  });
  EXPECT_EQ(looks, 1);
  EXPECT_FALSE(held->running);
}

TEST(SharedWorkerTest, SystemInfoDebugText) {
  provider::SystemInfo info;
  info.cpu = provider::CPUInfo{"AMD", "Ryzen", 8};
  info.gpus = std::vector<std::optional<provider::GPUInfo>>{
      std::nullopt, provider::GPUInfo{"NVidia", "T4", 16, provider::CudaComputeCapability{7, 5}}};
  info.memory = provider::MemoryInfo{1, 2};
  // Empty optionals print as None and set ones as Some(...). This includes the core count, the gpu
  // list and each gpu's fields.
  EXPECT_EQ(fmt::format("{:?}", info),
            "SystemInfo { cpu: CPUInfo { vendor: \"AMD\", brand: \"Ryzen\", physical_core_count: "
            "Some(8) }, gpus: Some([None, Some(GPUInfo { vendor: Some(\"NVidia\"), brand: "
            "Some(\"T4\"), memory: Some(16), cuda_compute_capability: "
            "Some(CudaComputeCapability { major: 7, minor: 5 }) })]), memory: MemoryInfo { "
            "total_memory: 1, total_swap: 2 } }");
  auto copy = info;
  EXPECT_EQ(copy, info);
  // Changing a field inside an optional gpu in the copy makes the two unequal, so equality
  // compares the nested values.
  copy.gpus->at(1)->memory = 17;
  EXPECT_NE(copy, info);
}

// The task waits on an event that is never set. When `run_time` is destroyed at the end of the
// inner scope, the handle kept in `worker.tasks` becomes finished, its join fails as cancelled,
// and the code after the wait never runs.
TEST(SharedWorkerTest, ShutDownOfTheRunTimeDropsRunningCommandTasksWithoutAResult) {
  auto worker = make();
  std::atomic<bool> after_wait{false};
  base::Event never;
  {
    base::RunTime run_time(2);
    auto body =
        [](base::Event& e,
           std::atomic<bool>& after) -> asio::awaitable<provider::worker::CommandTaskResult> {
      co_await e.wait();
      after = true;
      co_return provider::worker::CommandTaskResult();
    };
    auto held = worker.lock_blocking();
    held->tasks.push_back(base::spawn(run_time.executor(), body(never, after_wait)));
  }
  auto held = worker.lock_blocking();
  ASSERT_EQ(held->tasks.size(), 1u);
  ASSERT_TRUE(held->tasks[0].is_finished());
  auto joined = held->tasks[0].join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(after_wait.load());
}

}  // namespace
