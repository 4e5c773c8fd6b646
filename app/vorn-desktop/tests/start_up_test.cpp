#include "start_up.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      auto held = shared.lock_blocking();
      c.set(*held);
    });
    EXPECT_EQ(vorn_desktop::wait_for_worker_start(shared), c.started) << c.name;
    other.join();
  }
}

}  // namespace
