// The agent's stop signals: SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal was
// closed). They are blocked in every thread and taken by one thread that waits for them
// in sigwait, so no handler ever runs inside another thread's work and a handler may
// take locks.
//
//   if (auto blocked = platform::block_stop_signals(); !blocked) ...  // in main, first
//   auto watcher = platform::StopSignalWatcher::start([&](int) { stop(); });
#pragma once

#include <functional>
#include <memory>

#include "base/io_error.h"
#include "base/result.h"

namespace platform {

// Blocks the stop signals in the calling thread; threads started later inherit the mask,
// so call it before the first thread starts. Also ignores SIGPIPE: a closed console or
// pipe turns a write into an EPIPE error instead of ending the process.
[[nodiscard]] base::Result<void, base::IoError> block_stop_signals();

// A thread that waits for the stop signals and calls `on_signal` with each one, on that
// thread, one call per signal received. Signals that arrived while they were blocked and
// before the watcher started are delivered to it first. Destroying the watcher ends the
// thread (after the call in progress, if any) and joins it.
class StopSignalWatcher {
 public:
  static base::Result<std::unique_ptr<StopSignalWatcher>, base::IoError> start(
      std::function<void(int signal)> on_signal);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  struct Impl;

 private:
  explicit StopSignalWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
