#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// Each test case runs in a process of its own (ctest), so blocking the stop signals here
// touches no other test.
class StopSignals : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::block_stop_signals()); }

  std::function<void(int)> recorder() {
    return [this](int signal) {
      std::lock_guard lock(mutex_);
      seen_.push_back(signal);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
  }
  std::vector<int> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> seen_;
};

TEST_F(StopSignals, EverySignalReachesTheHandlerOnceIncludingOneSentBeforeTheStart) {
  // Sent while blocked and before anyone waits: it stays pending and is not lost.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  auto watcher = platform::StopSignalWatcher::start(recorder());
  ASSERT_TRUE(watcher) << watcher.error().display();
  ASSERT_TRUE(wait_for(1));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(wait_for(2));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(wait_for(3));
  watcher->reset();
  EXPECT_EQ(seen(), (std::vector<int>{SIGHUP, SIGINT, SIGTERM}));
}

TEST_F(StopSignals, DestroyingTheWatcherEndsItsThreadWithoutCallingTheHandler) {
  auto watcher = platform::StopSignalWatcher::start(recorder());
  ASSERT_TRUE(watcher);
  watcher->reset();
  EXPECT_TRUE(seen().empty());
}

TEST(StopSignalsNotBlocked, AreRefusedInsteadOfEndingTheProcess) {
  auto watcher = platform::StopSignalWatcher::start([](int) {});
  EXPECT_FALSE(watcher);
}

}  // namespace
