// Blocking jobs on a pool awaited from the run time, above all past the run time's end.
#include "base/blocking_job.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/run_time.h"
#include "base/task.h"
#include "run_time_support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunOnPoolTest, TheJobRunsOffTheRunTimesThreadAndItsValueOrExceptionComesBack) {
  asio::thread_pool pool(1);
  auto run_time = base::RunTime::on_calling_thread();
  // The job that copies `owned` is named before it is awaited
  // (CONTRIBUTING.md, "co_await and temporaries").
  auto task = [&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto where = base::run_on_pool(pool, [] { return std::this_thread::get_id(); });
    auto ran_on = co_await std::move(where);
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto owned = std::make_shared<int>(7);
    auto product = base::run_on_pool(pool, [owned] { return *owned * 6; });
    EXPECT_EQ(co_await std::move(product), 42);
    EXPECT_EQ(owned.use_count(), 1);  // the job's copy went with the job
    bool thrown = false;
    try {
      auto failing =
          base::run_on_pool(pool, []() -> int { throw std::runtime_error("disk gone"); });
      co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(thrown);
  };
  run_time->block_on(task());
  EXPECT_TRUE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + 20s));
}

// A stop in the middle of a copy: the run time is shut down while a job runs on the pool
// and another waits behind it. The waiting frames go with the run time; the running job
// ends later into nothing (the sanitizers see any touch of the destroyed context or
// frame), and the one not yet begun is never run. For both kinds of run time.
TEST(RunOnPoolTest, AJobHeldPastTheShutDownOfItsRunTimeTouchesNeitherTheContextNorTheFrame) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "with threads" : "without threads");
    asio::thread_pool pool(1);
    base::Event started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> resumed{false}, queued_ran{false};
    // One count per waiting frame alive.
    auto frames = std::make_shared<std::atomic<int>>(0);
    using Frames = std::shared_ptr<std::atomic<int>>;
    struct Alive {
      Frames frames;
      explicit Alive(Frames f) : frames(std::move(f)) { ++*frames; }
      ~Alive() { --*frames; }
    };
    auto held = [&](Frames f) -> asio::awaitable<void> {
      Alive alive(std::move(f));
      auto job = base::run_on_pool(pool, [&started, released] {
        started.set();
        released.wait();
        return 1;
      });
      co_await std::move(job);
      resumed = true;
    };
    auto queued = [&](Frames f) -> asio::awaitable<void> {
      Alive alive(std::move(f));
      auto job = base::run_on_pool(pool, [&queued_ran] { queued_ran = true; });
      co_await std::move(job);
      resumed = true;
    };
    {
      auto run_time =
          threads ? std::make_unique<base::RunTime>(2) : base::RunTime::on_calling_thread();
      auto a = base::spawn(run_time->executor(), held(frames));
      run_time->block_on(started.wait());
      // Only once the first job holds the pool's one thread: with threads of its own, the
      // run time could otherwise hand the second job to the pool first.
      auto b = base::spawn(run_time->executor(), queued(frames));
      // Runs the context (the only thread that does, without threads of its own) until the
      // second frame waits too.
      auto both_wait = [&]() -> asio::awaitable<bool> {
        const auto until = std::chrono::steady_clock::now() + 20s;
        const auto executor = co_await asio::this_coro::executor;
        while (frames->load() != 2 && std::chrono::steady_clock::now() < until) {
          auto turn = asio::post(executor, asio::use_awaitable);
          co_await std::move(turn);
        }
        co_return frames->load() == 2;
      };
      ASSERT_TRUE(run_time->block_on(both_wait()));
      run_time->shutdown();
      EXPECT_EQ(frames->load(), 0) << "the waiting frames outlived their run time";
      EXPECT_FALSE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + 20ms));
    }
    release.set_value();
    EXPECT_TRUE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + 20s));
    pool.join();
    EXPECT_FALSE(resumed.load());
    EXPECT_FALSE(queued_ran.load());
  }
}

// A waiter that is cancelled stops waiting at once; its job goes on by itself and keeps
// what it owns alive until it has ended.
TEST(RunOnPoolTest, ACancelledWaitEndsAtOnceAndTheJobGoesOnByItself) {
  asio::thread_pool pool(1);
  base::RunTime run_time(1);
  base::Event started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto owned = std::make_shared<int>(0);
  auto waiter = [&]() -> asio::awaitable<int> {
    auto job = base::run_on_pool(pool, [&started, released, owned] {
      started.set();
      released.wait();
      *owned = 1;
      return 1;
    });
    int value = co_await std::move(job);
    co_return value;
  };
  auto handle = base::spawn(run_time.executor(), waiter());
  EXPECT_TRUE(base::spawn(run_time.executor(), started.wait()).join_blocking());
  handle.abort();
  auto joined = handle.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_EQ(*owned, 0);
  release.set_value();
  EXPECT_TRUE(base::wait_for_blocking_jobs(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(*owned, 1);
  EXPECT_EQ(owned.use_count(), 1);
}

}  // namespace
