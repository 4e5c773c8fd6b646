// The automatic-update branch of the headless loop, in process, with the installing step
// replaced so that no test replaces its own runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "headless.h"
#include "provider/worker/worker.h"
#include "start_up.h"

namespace {

using namespace std::chrono_literals;
using provider::worker::SharedWorker;
using provider::worker::WorkerStatus;
using testing::Contains;
using testing::HasSubstr;
using vorn_desktop::FatalStop;
using vorn_desktop::Installer;
using vorn_desktop::run_headless;

const vornlib::messages::Package kPackage{"0.29.0", "http://127.0.0.1:1/agent.zip",
                                          std::string(64, 'a'), 10};

SharedWorker running_worker(std::optional<vornlib::messages::Package> package, bool required) {
  auto services = provider::worker::default_worker_services();
  services.collect_system_info = [] { return provider::SystemInfo{}; };
  auto worker = provider::worker::new_shared_worker("vorn-desktop", services);
  auto held = worker.lock_blocking();
  held->running = true;
  if (package || required) provider::worker::set_update_package(*held, package, required);
  return worker;
}

// The message of the fatal stop that run_headless makes, or none.
std::optional<std::string> fatal_stop_of(const SharedWorker& worker, const Installer& install) {
  try {
    run_headless(worker, true, install);
  } catch (const FatalStop& stop) {
    return stop.what();
  }
  return std::nullopt;
}

TEST(HeadlessUpdate, InstallsWithTheLockHeldThenStopsTheWorker) {
  base::log::ScopedCapture capture;
  for (const bool required : {false, true}) {
    auto worker = running_worker(kPackage, required);
    std::atomic<bool> other_got_lock{false};
    std::thread other;
    int calls = 0;
    run_headless(worker, true, [&](const vornlib::messages::Package& package) {
      ++calls;
      EXPECT_EQ(package, kPackage);
      // Another thread (the worker, a Ctrl-C) waits until the update has ended.
      other = std::thread([&] {
        auto held = worker.lock_blocking();
        other_got_lock = true;
      });
      // In line for the lock: it would have it by now if the update did not hold it.
      EXPECT_TRUE(worker.wait_for_lock_waiters(1, 60s));
      EXPECT_FALSE(other_got_lock);
      return base::Result<void, self_update::UpdateError>();
    });
    other.join();
    EXPECT_TRUE(other_got_lock);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(worker.lock_blocking()->running);
  }
  const auto messages = capture.sink().messages();
  EXPECT_THAT(messages,
              Contains("Client updated successfully. Exiting. Restart might be required."));
  EXPECT_THAT(messages, Contains(HasSubstr("Updating client using: Package {\n")));
}

TEST(HeadlessUpdate, FatalStops) {
  base::log::ScopedCapture capture;
  const auto never =
      [](const vornlib::messages::Package&) -> base::Result<void, self_update::UpdateError> {
    ADD_FAILURE() << "nothing to install";
    return {};
  };
  // Required, but no package stored.
  {
    auto worker = running_worker(std::nullopt, true);
    worker.lock_blocking()->status = WorkerStatus::UpdateRequired;
    EXPECT_EQ(fatal_stop_of(worker, never),
              "Client update required, but no suitable version found. Exiting.");
    // The worker is not stopped, and the lock is free again.
    EXPECT_TRUE(worker.lock_blocking()->running);
  }
  // An install that fails.
  {
    auto worker = running_worker(kPackage, false);
    EXPECT_EQ(
        fatal_stop_of(
            worker,
            [](const vornlib::messages::Package&) -> base::Result<void, self_update::UpdateError> {
              return self_update::UpdateError::unsupported_archive_type("a.rar");
            }),
        "Failed to update client. Exiting.");
    EXPECT_TRUE(worker.lock_blocking()->running);
    EXPECT_THAT(capture.sink().messages(base::log::Level::Error),
                Contains("Client update error: UnsupportedArchiveType: a.rar"));
  }
}

TEST(HeadlessUpdate, WithoutTheSwitchNothingIsLookedAt) {
  auto worker = running_worker(kPackage, true);
  // The stop comes once the loop sleeps, having looked at the stored package and the
  // required update and left them alone.
  std::thread stopper([&] {
    EXPECT_TRUE(worker.wait_for_change_waiters(1, 60s));
    provider::worker::stop_worker(*worker.lock_blocking());
  });
  run_headless(
      worker, false,
      [](const vornlib::messages::Package&) -> base::Result<void, self_update::UpdateError> {
        ADD_FAILURE() << "installed without --auto-update";
        return {};
      });
  stopper.join();
}

}  // namespace
