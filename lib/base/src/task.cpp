#include "base/task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "base/quoted.h"
#include "base/race.h"
#include "base/run_time.h"
#include "wakeup.h"

namespace base {

namespace asio = boost::asio;

std::string JoinError::display() const {
  if (cancelled_) return "task was cancelled";
  if (!message_) return "task panicked";
  return "task panicked with message " + base::quoted(*message_);
}

void JoinError::debug_fmt(DebugFormatter& f) const {
  if (cancelled_) {
    f.write("JoinError::Cancelled");
  } else if (!message_) {
    f.write("JoinError::Panic");
  } else {
    f.debug_tuple("JoinError::Panic").field(*message_).finish();
  }
}

void throw_exception_from_error(const JoinError& error, const boost::source_location&) {
  throw ResultError(error.display());
}

namespace detail {

struct TaskCore::Impl {
  std::mutex mutex;  // guards the fields below but `finished`'s writes
  std::atomic<bool> finished{false};
  bool taken = false;
  std::optional<JoinError> error;
  std::vector<std::shared_ptr<Wakeup>> joiners;
  std::condition_variable done;
  // Awaited beside the task's body; firing it cancels the body through its slot. The
  // task keeps no executor of its own: its handle may outlive the io_context, and a
  // strand destroyed after its context is undefined behaviour.
  std::shared_ptr<Wakeup> abort = std::make_shared<Wakeup>();
};

TaskCore::TaskCore() : impl_(std::make_unique<Impl>()) {}
TaskCore::~TaskCore() = default;

bool TaskCore::is_finished() const noexcept {
  return impl_->finished.load(std::memory_order_acquire);
}

void TaskCore::abort() {
  // Nothing happens once the task has ended: its abort wait is then cancelled or gone.
  impl_->abort->fire();
}

asio::awaitable<void> TaskCore::wait_finished() {
  auto wait = wait_finished_quietly();
  WaitEnd end = co_await std::move(wait);
  if (end == WaitEnd::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<WaitEnd> TaskCore::wait_finished_quietly() {
  std::shared_ptr<Wakeup> wakeup;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->finished.load(std::memory_order_relaxed)) {
      wakeup = std::make_shared<Wakeup>();
      impl_->joiners.push_back(wakeup);
    }
  }
  if (!wakeup) co_return WaitEnd::Done;
  WaitEnd end = co_await wakeup->wait_quietly();
  co_return end;
}

void TaskCore::wait_finished_blocking() {
  assert(!on_run_time_thread() && "JoinHandle::join_blocking called on a run-time thread");
  std::unique_lock lock(impl_->mutex);
  impl_->done.wait(lock, [&] { return impl_->finished.load(std::memory_order_relaxed); });
}

std::optional<JoinError> TaskCore::take_error() {
  std::lock_guard lock(impl_->mutex);
  assert(impl_->finished.load(std::memory_order_relaxed) && "joined a task before it finished");
  assert(!impl_->taken && "joined a task twice");
  impl_->taken = true;
  return std::move(impl_->error);
}

void TaskCore::finish(std::optional<JoinError> error) {
  std::vector<std::shared_ptr<Wakeup>> joiners;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished.load(std::memory_order_relaxed)) return;
    impl_->error = std::move(error);
    impl_->finished.store(true, std::memory_order_release);
    joiners.swap(impl_->joiners);
    impl_->done.notify_all();
  }
  for (auto& joiner : joiners) joiner->fire();
}

namespace {

// Finishes the task as cancelled unless told otherwise. A parameter of the task's
// outermost coroutine, so it is destroyed with the frame even when the frame never
// started (its io_context shut down before running it).
class FinishGuard {
 public:
  explicit FinishGuard(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  FinishGuard(FinishGuard&&) noexcept = default;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (core_) core_->finish(JoinError::cancelled());
  }
  void finish(std::optional<JoinError> error) {
    std::exchange(core_, nullptr)->finish(std::move(error));
  }

 private:
  std::shared_ptr<TaskCore> core_;
};

std::optional<std::string> message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// The body, its exception kept as a value: the race must not rethrow it.
asio::awaitable<void> caught(asio::awaitable<void> body, std::exception_ptr& failure) {
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
}

asio::awaitable<void> run_task(FinishGuard guard, std::shared_ptr<Wakeup> abort,
                               asio::awaitable<void> body) {
  // The body beside the abort wait, on the task's strand: whichever ends first cancels
  // the other through its cancellation slot. The abort wait, cancelled at the end of
  // almost every task, ends quietly.
  std::exception_ptr body_failure;
  auto racing = race(caught(std::move(body), body_failure), abort->wait_quietly());
  std::size_t first = co_await std::move(racing);
  if (!body_failure) {
    guard.finish(std::nullopt);
  } else if (first == 1) {
    guard.finish(JoinError::cancelled());
  } else {
    guard.finish(JoinError::panicked(message_of(body_failure)));
  }
}

}  // namespace

void launch(const asio::any_io_executor& executor, std::shared_ptr<TaskCore> core,
            asio::awaitable<void> body) {
  auto abort = core->impl().abort;
  asio::co_spawn(asio::make_strand(executor),
                 run_task(FinishGuard(std::move(core)), std::move(abort), std::move(body)),
                 asio::detached);
}

}  // namespace detail
}  // namespace base
