// Log records as events: a capture that a test waits on until the record it looks for has
// been written, instead of looking again and again. Header-only; its users link lib/base.
//
//   auto log = std::make_shared<test_support::WaitingCapture>();
//   auto previous = base::log::set_sink(log);
//   ... start the code under test ...
//   ASSERT_TRUE(log->wait_for_text("Delivery to '#stdout' failed"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace test_support {

class WaitingCapture final : public base::log::CaptureSink {
 public:
  void write(const base::log::Record& record) override {
    CaptureSink::write(record);
    {
      std::lock_guard lock(mutex_);
      ++written_;
    }
    changed_.notify_all();
  }

  // Makes the waits look again: for a wait whose condition also reads a flag of the test's.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++written_;
    }
    changed_.notify_all();
  }

  // Waits until `done` holds for the messages so far, looking again after each record.
  // `limit` only bounds a broken test, and leaves a loaded machine time.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t seen = written_;
      lock.unlock();
      if (done(messages())) return true;
      lock.lock();
      if (!changed_.wait_until(lock, deadline, [&] { return written_ != seen; })) return false;
    }
  }
  // Until a message contains `part`.
  bool wait_for_text(std::string_view part,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_until(
        [part](const std::vector<std::string>& messages) {
          for (const auto& m : messages) {
            if (m.find(part) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
  // Until a message is exactly `message`.
  bool wait_for_message(std::string_view message,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_until(
        [message](const std::vector<std::string>& messages) {
          for (const auto& m : messages) {
            if (m == message) return true;
          }
          return false;
        },
        limit);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t written_ = 0;
};

// Installs a WaitingCapture for the life of the object and restores the previous sink.
class ScopedWaitingCapture {
 public:
  ScopedWaitingCapture()
      : sink_(std::make_shared<WaitingCapture>()), previous_(base::log::set_sink(sink_)) {}
  ~ScopedWaitingCapture() { base::log::set_sink(previous_); }
  ScopedWaitingCapture(const ScopedWaitingCapture&) = delete;
  ScopedWaitingCapture& operator=(const ScopedWaitingCapture&) = delete;
  WaitingCapture& sink() { return *sink_; }

 private:
  std::shared_ptr<WaitingCapture> sink_;
  std::shared_ptr<base::log::Sink> previous_;
};

}  // namespace test_support
