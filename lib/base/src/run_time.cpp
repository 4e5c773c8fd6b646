#include "base/run_time.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "wakeup.h"

namespace base {

namespace asio = boost::asio;

bool on_run_time_thread() {
  // Every io_context's run loop pushes its thread record on this call stack, whoever
  // started the loop, so no helper of ours needs to wrap `run`.
  return asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

namespace {

// Marks the context of a run time without threads of its own.
class OneThreadOnly : public asio::execution_context::service {
 public:
  using key_type = OneThreadOnly;
  static asio::execution_context::id id;
  explicit OneThreadOnly(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

asio::execution_context::id OneThreadOnly::id;

}  // namespace

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  return asio::has_service<OneThreadOnly>(asio::query(executor, asio::execution::context));
}

struct RunTime::Impl {
  std::unique_ptr<asio::io_context> context;
  // The context of block_on's task, run only by the thread inside block_on. It lives
  // until shutdown: the run time's threads may still hold work-counting copies of its
  // executor (an I/O completion posted to the task) when the task has ended.
  std::unique_ptr<asio::io_context> own;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  asio::any_io_executor executor;
  // Set for a run time without threads: block_on's caller runs `context` itself.
  bool caller_runs_context = false;
};

RunTime::RunTime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_->context = std::make_unique<asio::io_context>(static_cast<int>(threads));
  impl_->executor = impl_->context->get_executor();
  impl_->own = std::make_unique<asio::io_context>(1);
  impl_->work.emplace(asio::make_work_guard(*impl_->context));
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([context = impl_->context.get()] { context->run(); });
  }
}

RunTime::RunTime(NoThreads) : impl_(std::make_unique<Impl>()) {
  impl_->context = std::make_unique<asio::io_context>(1);
  impl_->executor = impl_->context->get_executor();
  impl_->work.emplace(asio::make_work_guard(*impl_->context));
  impl_->caller_runs_context = true;
  asio::make_service<OneThreadOnly>(*impl_->context);
}

std::unique_ptr<RunTime> RunTime::on_calling_thread() {
  return std::unique_ptr<RunTime>(new RunTime(NoThreads{}));
}

RunTime::~RunTime() { shutdown(); }

asio::any_io_executor RunTime::executor() const { return impl_->executor; }

std::size_t RunTime::thread_count() const { return impl_->threads.size(); }

void RunTime::shutdown() {
  if (!impl_->context) return;
  impl_->work.reset();
  impl_->context->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  // Destroying a context destroys the handlers still queued and the frames of the
  // coroutines they would have resumed. The task's context goes first: what its frames
  // destroy (timers, sockets) may belong to the multi-threaded one.
  impl_->own.reset();
  impl_->context.reset();
}

void RunTime::run_on_this_thread(asio::awaitable<void> task) {
  auto& own = impl_->caller_runs_context ? *impl_->context : *impl_->own;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(own, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    own.stop();
  });
  own.restart();
  // One `run`, not a `run_one` per handler: each makes a thread record of its own, and
  // the blocks a thread keeps for the next coroutine frames and handlers go with it.
  while (!done && own.run() > 0) {
  }
  // A context that ran out of work before the task ended means the task waits for
  // something only this context could have delivered: its frame stays with the context
  // and is destroyed at shutdown. (A context without threads of its own is kept from
  // running out by the work guard: the loop ends with the task.)
  if (failure) std::rethrow_exception(failure);
}

struct Event::Impl {
  std::mutex mutex;
  bool set = false;
  std::vector<std::shared_ptr<detail::Wakeup>> waiters;
};

Event::Event() : impl_(std::make_shared<Impl>()) {}
Event::~Event() = default;

void Event::set() {
  std::vector<std::shared_ptr<detail::Wakeup>> waiters;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->set) return;
    impl_->set = true;
    waiters.swap(impl_->waiters);
  }
  for (auto& waiter : waiters) waiter->fire();
}

bool Event::is_set() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->set;
}

asio::awaitable<void> Event::wait() {
  auto wait = wait_quietly();
  WaitEnd end = co_await std::move(wait);
  if (end == WaitEnd::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<WaitEnd> Event::wait_quietly() {
  auto wakeup = std::make_shared<detail::Wakeup>();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->set) {
      wakeup->fire();
    } else {
      impl_->waiters.push_back(wakeup);
    }
  }
  // Leaves the list however the wait ends (woken, cancelled, or its frame destroyed).
  struct Leave {
    Impl& impl;
    detail::Wakeup* wakeup;
    ~Leave() {
      std::lock_guard lock(impl.mutex);
      std::erase_if(impl.waiters, [&](const auto& w) { return w.get() == wakeup; });
    }
  } leave{*impl_, wakeup.get()};
  WaitEnd end = co_await wakeup->wait_quietly();
  co_return end;
}

}  // namespace base
