// The shared worker record and its three operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/run_time.h"
#include "provider/worker/worker.h"

namespace {

namespace asio = boost::asio;
using provider::worker::WorkerStatus;
using ::testing::ElementsAre;

self_update::Package package(std::string version) {
  return self_update::Package{std::move(version), "https://u/p", "ab", 3};
}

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
    worker.lock_blocking()->running = true;
    std::atomic<int> looks{0};
    std::atomic<bool> woke{false};
    std::thread shell([&] {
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
      c.change(*held);
    }
    shell.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(looks.load(), 2);
  }
}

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
  EXPECT_EQ(fmt::format("{:?}", info),
            "SystemInfo { cpu: CPUInfo { vendor: \"AMD\", brand: \"Ryzen\", physical_core_count: "
            "Some(8) }, gpus: Some([None, Some(GPUInfo { vendor: Some(\"NVidia\"), brand: "
            "Some(\"T4\"), memory: Some(16), cuda_compute_capability: "
            "Some(CudaComputeCapability { major: 7, minor: 5 }) })]), memory: MemoryInfo { "
            "total_memory: 1, total_swap: 2 } }");
  auto copy = info;
  EXPECT_EQ(copy, info);
  copy.gpus->at(1)->memory = 17;
  EXPECT_NE(copy, info);
}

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

// The stop bound counts from the request; the deliveries wait is over once the last
// delivery held has ended, and again for a later stretch of deliveries.
TEST(StopSignalTest, TheBoundCountsFromTheRequestAndDeliveriesAreWaitedFor) {
  using namespace std::chrono_literals;
  base::VirtualClock clock;
  provider::worker::StopSignal stop(clock, 5s);
  EXPECT_EQ(stop.time_left(), 5s);
  clock.advance(10s);
  EXPECT_EQ(stop.time_left(), 5s);
  stop.request();
  clock.advance(2s);
  EXPECT_EQ(stop.time_left(), 3s);
  clock.advance(4s);
  EXPECT_EQ(stop.time_left(), 0s);

  // Only this thread runs the context, and only when it settles it: once that is back,
  // everything the last step set going has run, so what has not happened will not.
  asio::io_context io;
  const auto settle = [&io] {
    io.restart();
    io.poll();
  };
  auto done = [&]() -> asio::awaitable<void> { co_await stop.deliveries_done(); };
  auto none_held = base::spawn(io.get_executor(), done());
  settle();
  ASSERT_TRUE(none_held.is_finished());
  EXPECT_TRUE(none_held.join_blocking());
  for (int stretch = 0; stretch < 2; ++stretch) {
    std::optional<provider::worker::StopSignal::Delivery> first(stop.begin_delivery());
    std::optional<provider::worker::StopSignal::Delivery> second(stop.begin_delivery());
    auto waiting = base::spawn(io.get_executor(), done());
    settle();
    first.reset();
    settle();
    EXPECT_FALSE(waiting.is_finished());
    second.reset();
    settle();
    ASSERT_TRUE(waiting.is_finished());
    EXPECT_TRUE(waiting.join_blocking());
  }
}

// An operation under until_grace: with no stop nothing waits beside it; after a stop it
// is cut off exactly `grace` after the request (its outcome dropped), unless it ends
// first; an exception of its own comes through.
TEST(StopSignalTest, UntilGraceCutsAnOperationOffOnlyGraceAfterTheRequest) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool stop_first;  // the stop is requested before the operation starts
    std::chrono::seconds grace;
    std::chrono::seconds op;  // how long the operation sleeps
    bool op_throws;           // it throws once its sleep ends (or is cut short)
    bool ended_in_time;       // until_grace's answer
    std::chrono::seconds ended_at;
  };
  const Case cases[] = {
      {"ends in time", false, 2s, 1s, false, true, 1s},
      {"cut off at the grace", false, 2s, 10s, false, false, 3s},
      {"cut off, its exception dropped", false, 2s, 10s, true, false, 3s},
      {"its own exception", false, 2s, 1s, true, true, 1s},
      {"stop before it starts", true, 2s, 10s, false, false, 2s},
      {"no grace", false, 0s, 10s, false, false, 1s},
      {"ends within the grace", false, 5s, 2s, false, true, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::VirtualClock clock;
    provider::worker::StopSignal stop(clock, 5s);
    const auto start = clock.now();
    if (c.stop_first) stop.request();
    // Only this thread runs the context, and only when it settles it: once that is back,
    // everything the last step set going has run (time moved, a stop requested), so the
    // clock's waits are all that wait, and what has not happened will not.
    asio::io_context io;
    const auto settle = [&io] {
      io.restart();
      io.poll();
    };
    auto op = [&]() -> asio::awaitable<void> {
      co_await clock.sleep_for_quietly(c.op);
      if (c.op_throws) throw std::runtime_error("the operation's own");
    };
    auto guarded = [&]() -> asio::awaitable<bool> {
      co_return co_await stop.until_grace(op(), c.grace);
    };
    auto running = base::spawn(io.get_executor(), guarded());
    settle();
    ASSERT_GE(clock.sleepers(), 1u);
    // Nothing but the operation itself waits on the clock while no stop is requested.
    if (!c.stop_first) {
      EXPECT_EQ(clock.sleepers(), 1u);
    }
    if (c.stop_first) {
      ASSERT_GE(clock.sleepers(), 2u);  // the operation's and the grace's
      clock.advance(*clock.next_deadline() - clock.now());
    } else {
      clock.advance(1s);
      settle();
      if (c.op > 1s) {  // still under way
        stop.request();
        settle();
        if (c.grace > 0s) {
          ASSERT_GE(clock.sleepers(), 2u);
          clock.advance(*clock.next_deadline() - clock.now());
        }
      }
    }
    settle();
    ASSERT_TRUE(running.is_finished());
    auto joined = running.join_blocking();
    if (c.op_throws && c.ended_in_time) {
      EXPECT_FALSE(joined);
    } else {
      ASSERT_TRUE(joined);
      EXPECT_EQ(*joined, c.ended_in_time);
    }
    EXPECT_EQ(clock.now() - start, c.ended_at);
    // Nothing is left waiting on the clock for a grace that no longer matters.
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

}  // namespace
