#include "provider/worker/worker.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/blocking_job.h"
#include "base/log.h"
#include "base/run_time.h"
#include "config/all_configs.h"
#include "log_targets.h"
#include "vornlib/client.h"
#include "worker/dispatcher.h"

namespace provider::worker {

namespace asio = boost::asio;

const char* status_name(WorkerStatus status) {
  switch (status) {
    case WorkerStatus::Initial:
      return "Initial";
    case WorkerStatus::Unauthorized:
      return "Unauthorized";
    case WorkerStatus::UpdateRequired:
      return "UpdateRequired";
    case WorkerStatus::ServerUnreachable:
      return "ServerUnreachable";
    case WorkerStatus::Connected:
      return "Connected";
  }
  return "?";
}

base::Clock::Duration step_stop_grace(const WorkerSettings& settings) {
  return std::min(settings.stop_grace, settings.stop_timeout / 2);
}

// --- The shell's wake-up ---

class detail::ShellWake {
 public:
  std::uint64_t changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  void changed() {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
    }
    cv_.notify_all();
  }
  void wait_past(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    if (changes_ != seen) return;
    ++waiters_;
    waiters_changed_.notify_all();
    cv_.wait(lock, [&] { return changes_ != seen; });
    --waiters_;
  }
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return waiters_changed_.wait_for(lock, limit, [&] { return waiters_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t changes_ = 0;
  std::size_t waiters_ = 0;  // threads asleep in wait_past
  std::condition_variable waiters_changed_;
};

detail::ShellView detail::shell_view(const Worker& worker) {
  return ShellView{worker.running, worker.stop_requested, worker.thread_ended,
                   worker.update_package.has_value(), worker.status};
}

LockedWorker::LockedWorker(base::AsyncMutex::Guard guard, Worker* worker, detail::ShellWake* wake)
    : guard_(std::move(guard)), worker_(worker), wake_(wake), seen_(detail::shell_view(*worker)) {}

LockedWorker::~LockedWorker() {
  if (wake_ == nullptr) return;
  const bool changed = detail::shell_view(*worker_) != seen_;
  guard_.unlock();
  if (changed) wake_->changed();
}

// --- The shared record ---

struct SharedWorker::Cell {
  Cell(WorkerServices s, WorkerSettings st)
      : services(std::move(s)),
        settings(std::move(st)),
        clock(settings.clock ? settings.clock : &base::real_clock()),
        stop(std::make_shared<base::StopSignal>(*clock, settings.stop_timeout,
                                                step_stop_grace(settings))) {}

  base::AsyncMutex mutex;
  Worker worker;
  const WorkerServices services;
  const WorkerSettings settings;
  base::Clock* const clock;
  const std::shared_ptr<base::StopSignal> stop;

  detail::ShellWake shell_wake;
  std::once_flag address_once;
  std::string address;
  mutable std::mutex executor_mutex;
  asio::any_io_executor executor;
};

asio::awaitable<LockedWorker> SharedWorker::lock() const {
  auto guard = cell_->mutex.try_lock();
  if (!guard) guard = co_await cell_->mutex.lock();
  co_return LockedWorker(std::move(guard), &cell_->worker, &cell_->shell_wake);
}

LockedWorker SharedWorker::lock_blocking() const {
  return LockedWorker(cell_->mutex.lock_blocking(), &cell_->worker, &cell_->shell_wake);
}

LockedWorker SharedWorker::lock_blocking_when(
    const std::function<bool(const Worker&)>& ready) const {
  for (;;) {
    // Read before the look: a change made after it moves the count, and the wait below
    // then ends at once.
    const std::uint64_t seen = cell_->shell_wake.changes();
    {
      LockedWorker held = lock_blocking();
      if (ready(*held)) return held;
    }
    cell_->shell_wake.wait_past(seen);
  }
}

bool SharedWorker::wait_for_lock_waiters(std::size_t count, std::chrono::milliseconds limit) const {
  return cell_->mutex.wait_for_waiting(count, limit);
}

bool SharedWorker::wait_for_change_waiters(std::size_t count,
                                           std::chrono::milliseconds limit) const {
  return cell_->shell_wake.wait_for_waiters(count, limit);
}

const WorkerServices& SharedWorker::services() const { return cell_->services; }
const WorkerSettings& SharedWorker::settings() const { return cell_->settings; }
base::Clock& SharedWorker::clock() const { return *cell_->clock; }
base::StopSignal& SharedWorker::stop_signal() const { return *cell_->stop; }

config::all_configs::ConfigStore& SharedWorker::config() const {
  // The process-wide store loads the files on its first use: not before the worker
  // needs them.
  return cell_->settings.config ? *cell_->settings.config : config::all_configs::config_store();
}

const std::string& SharedWorker::server_address() const {
  std::call_once(cell_->address_once, [&] {
    cell_->address = cell_->settings.server_address ? *cell_->settings.server_address
                                                    : vornlib::server_base_url();
  });
  return cell_->address;
}

asio::any_io_executor SharedWorker::executor() const {
  std::lock_guard lock(cell_->executor_mutex);
  return cell_->executor;
}

void SharedWorker::set_executor(asio::any_io_executor executor) const {
  std::lock_guard lock(cell_->executor_mutex);
  cell_->executor = std::move(executor);
}

SharedWorker new_shared_worker(std::string app_name, WorkerServices services,
                               WorkerSettings settings) {
  auto cell = std::make_shared<SharedWorker::Cell>(std::move(services), std::move(settings));
  cell->worker.system_info = cell->services.collect_system_info();
  cell->worker.app_name = std::move(app_name);
  cell->worker.stop_signal = cell->stop;
  return SharedWorker(std::move(cell));
}

void stop_worker(Worker& worker) {
  VORN_INFO(kWorkerLog, "Stopping worker");
  worker.running = false;
  worker.stop_requested = true;
  if (worker.stop_signal) worker.stop_signal->request();
}

void set_update_package(Worker& worker, std::optional<vornlib::messages::Package> package,
                        bool required) {
  if (required) worker.status = WorkerStatus::UpdateRequired;
  worker.update_package = std::move(package);
}

bool start_wait_over(const Worker& worker) {
  return worker.running || worker.stop_requested || worker.thread_ended;
}

// --- The worker thread ---

namespace {

asio::awaitable<void> load_config_store(const SharedWorker& worker) {
  try {
    auto job = [worker] { (void)worker.config(); };
    auto on_pool = base::run_on_pool(base::blocking_pool(), std::move(job));
    co_await std::move(on_pool);
  } catch (const boost::system::system_error&) {
    // Cut off by a stop; the job still makes the store, for nobody.
  }
}

}  // namespace

asio::awaitable<void> run_worker(SharedWorker worker, asio::any_io_executor executor) {
  VORN_INFO(kWorkerLog, "Worker thread started");
  worker.set_executor(std::move(executor));
  if (base::log::enabled(base::log::Level::Info, kWorkerLog)) {
    auto held = co_await worker.lock();
    auto toml = worker.services().system_info_to_toml(held->system_info);
    VORN_INFO(kWorkerLog, "System information:\n{}",
              toml ? *toml : std::string("  <FAILED TO SERIALIZE>"));
  }
  {
    auto held = co_await worker.lock();
    // A stop asked for before this point is obeyed: `running` stays false and the
    // dispatcher ends at its first check.
    if (!held->stop_requested) held->running = true;
  }
  {
    // The process-wide store reads its files, and looks their passwords up in the secret
    // store, on its first use: that happens on the blocking pool, not on this thread.
    auto loading = load_config_store(worker);
    (void)co_await base::until_stop(&worker.stop_signal(), base::StopAt::Request,
                                    std::move(loading));
  }
  auto dispatcher = make_dispatcher(worker);
  co_await run_dispatcher(dispatcher);
  // A result on its last try beside the Offline report is worth what is left of the
  // bound; a command still being carried out is dropped with the run time.
  auto& stop = worker.stop_signal();
  co_await base::until_stop(&stop, base::StopAt::Bound, stop.deliveries_done());
  VORN_INFO(kWorkerLog, "Worker thread stopped");
}

void worker_thread_main(std::unique_ptr<base::RunTime> run_time, SharedWorker worker) {
  // The stop's cut-offs are made by handlers that the stop posts beside the operations
  // they cut off, touching what those touch without a lock: only a run time that this
  // thread alone runs keeps them from running side by side.
  assert(run_time && base::runs_on_one_thread(run_time->executor()) &&
         "the worker runs on a run time without threads of its own");
  run_time->block_on(run_worker(worker, run_time->executor()));
  // Destroys the tasks still on the run time: a command task that has not finished gets
  // no result, and a job of it still on the blocking pool ends into nothing.
  run_time->shutdown();
  run_time.reset();
  auto held = worker.lock_blocking();
  held->thread_ended = true;
}

}  // namespace provider::worker
