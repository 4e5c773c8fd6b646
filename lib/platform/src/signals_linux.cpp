#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace platform {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

base::Result<void, base::IoError> block_stop_signals() {
  sigset_t set = stop_signal_set();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::IoError::from_errno(rc);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return base::IoError::from_errno(errno);
  }
  return {};
}

struct StopSignalWatcher::Impl {
  std::function<void(int)> on_signal;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void run() {
    const sigset_t set = stop_signal_set();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      // The destructor wakes this thread with a signal of the set sent to it alone.
      if (stopping.load()) return;
      on_signal(signal);
    }
  }
};

base::Result<std::unique_ptr<StopSignalWatcher>, base::IoError> StopSignalWatcher::start(
    std::function<void(int)> on_signal) {
  // sigwait only takes signals that are blocked; a caller that forgot to block them
  // would see the default action (the process ends) instead of the handler.
  sigset_t current;
  if (int rc = pthread_sigmask(SIG_BLOCK, nullptr, &current); rc != 0) {
    return base::IoError::from_errno(rc, "reading the signal mask");
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&current, signal) != 1) {
      return base::IoError::from_errno(EINVAL, "the stop signals are not blocked");
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->on_signal = std::move(on_signal);
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return base::IoError(e.code(), "starting the signal thread");
  }
  return std::unique_ptr<StopSignalWatcher>(new StopSignalWatcher(std::move(impl)));
}

StopSignalWatcher::StopSignalWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignalWatcher::~StopSignalWatcher() {
  impl_->stopping.store(true);
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
}

}  // namespace platform
