#include "start_up.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/quoted.h"
#include "test_support/scoped_env.h"

namespace {

namespace worker = provider::worker;

TEST(StartUp, OnlyTheTwoNamesRunTheAgentLetterCaseIncluded) {
  EXPECT_TRUE(vorn_desktop::accepted_app_name("vorn-desktop"));
  EXPECT_TRUE(vorn_desktop::accepted_app_name("vorn-service"));
  for (const char* stem :
       {"Vorn-Desktop", "vorn-desktop ", "vorn_desktop", "vorn-desktop.old", ""}) {
    EXPECT_FALSE(vorn_desktop::accepted_app_name(stem)) << stem;
  }
}

TEST(StartUp, TheWaitEndsWhenTheWorkerRunsIsStoppedOrItsThreadEnded) {
  struct Case {
    const char* name;
    void (*set)(worker::Worker&);
    bool started;
  };
  const Case cases[] = {
      {"running", [](worker::Worker& w) { w.running = true; }, true},
      // A stop asked for before the worker ran: the start-up goes on and stops in order.
      {"stop requested", [](worker::Worker& w) { worker::stop_worker(w); }, true},
      // The thread is gone and nothing will set `running`: a fatal stop for the caller.
      {"thread ended", [](worker::Worker& w) { w.thread_ended = true; }, false},
  };
  for (const auto& c : cases) {
    auto shared = worker::new_shared_worker("vorn-desktop", worker::default_worker_services());
    // The wait queues behind this thread for the lock; once let go, the lock is handed to
    // the wait for its first look, which finds nothing, and the change comes after it.
    std::optional<worker::LockedWorker> first(shared.lock_blocking());
    bool started = !c.started;
    std::thread waiting([&] { started = vorn_desktop::wait_for_worker_start(shared); });
    EXPECT_TRUE(shared.wait_for_lock_waiters(1, std::chrono::seconds(60))) << c.name;
    first.reset();
    {
      auto held = shared.lock_blocking();
      c.set(*held);
    }
    waiting.join();
    EXPECT_EQ(started, c.started) << c.name;
  }
}

// The stop bound from the environment: a number of seconds above zero; anything else
// keeps the 5 s and says so.
TEST(StartUp, TheStopBoundComesFromVornStopTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    std::optional<std::string> value;
    base::Clock::Duration bound;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, 5s, false}, {"1", 1s, false},  {"0.25", 250ms, false},
      {"12.5", 12500ms, false},  {"", 5s, true},    {"0", 5s, true},
      {"-1", 5s, true},          {"1s", 5s, true},  {" 1", 5s, true},
      {"nan", 5s, true},         {"inf", 5s, true}, {"100000", 5s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    base::log::ScopedCapture capture;
    test_support::ScopedEnv env("VORN_STOP_TIMEOUT", c.value);
    auto settings = vorn_desktop::worker_settings_from_environment();
    EXPECT_EQ(settings.stop_timeout, c.bound);
    EXPECT_EQ(settings.stop_grace, 2s);
    auto warnings = capture.sink().messages(base::log::Level::Warn);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0], "VORN_STOP_TIMEOUT is not a number of seconds above zero: " +
                                 base::quoted(*c.value));
    }
  }
}

}  // namespace
