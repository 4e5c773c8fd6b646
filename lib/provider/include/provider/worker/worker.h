// The shared worker record: where the desktop shell (main thread), the Ctrl-C handler,
// the tray's handlers and the worker thread meet; and the worker thread itself.
//
//   SharedWorker worker = new_shared_worker("vorn-desktop", services);   // services.h
//   std::thread thread(worker_thread_main, base::RunTime::on_calling_thread(), worker);
//   { auto held = worker.lock_blocking(); stop_worker(*held); }   // Ctrl-C thread
//
// Lock order: the configuration store first, this record second. The record is never
// held across a Docker call, a container run or a server request by the worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/stop.h"
#include "base/task.h"
#include "provider/error.h"
#include "provider/system_info.h"
#include "provider/worker/services.h"
#include "vornlib/http.h"
#include "vornlib/messages/package.h"

namespace base {
class RunTime;
}
namespace config::all_configs {
class ConfigStore;
}

namespace provider::worker {

// The coarse status the shell shows and acts on. No writer returns it to Initial.
enum class WorkerStatus : std::uint8_t {
  Initial = 0,
  Unauthorized = 1,       // the last failed step ended with the server's answer 401
  UpdateRequired = 2,     // the server requires an update and offered a package
  ServerUnreachable = 3,  // the last failed step ended with a transport error
  Connected = 4,          // signed in and registered
};
const char* status_name(WorkerStatus status);

using CommandTaskHandle = base::JoinHandle<CommandTaskResult>;

// The record. Every read and write happens with the SharedWorker's lock held.
struct Worker {
  SystemInfo system_info;
  // Join handles of the command tasks, oldest first; only the Run step touches it.
  std::deque<CommandTaskHandle> tasks;
  std::string app_name;  // the executable's file stem
  std::optional<vornlib::messages::Package> update_package;
  bool running = false;  // set by run_worker once it has started, cleared by stop_worker
  bool enabled = true;   // false while paused from the tray
  WorkerStatus status = WorkerStatus::Initial;
  // A stop was asked for (stop_worker), also before run_worker had started: it is
  // kept, so that an early stop is obeyed instead of being overwritten.
  bool stop_requested = false;
  // worker_thread_main has returned (or is about to): nobody will set `running` any more.
  bool thread_ended = false;
  // Wakes the worker's waits when stop_worker runs; shared with the SharedWorker.
  std::shared_ptr<base::StopSignal> stop_signal;
};

// Settings of one worker. The defaults are the production values; tests shorten the
// times, point at a fake server and give a store of their own and a virtual clock.
struct WorkerSettings {
  // Every reading of time and every wait of the worker; null: the real clock. Must
  // outlive the worker.
  base::Clock* clock = nullptr;
  // The configuration store; null: the process-wide store. Must outlive the worker.
  config::all_configs::ConfigStore* config = nullptr;
  // The server's address; none: vornlib::server_base_url().
  std::optional<std::string> server_address;
  vornlib::http::Settings http;
  // The whole stop, from the request to the end of the worker thread: a step in flight,
  // the Offline report and the last try of every result under way end within it. The
  // one exception is an update being installed, which holds the record's lock.
  base::Clock::Duration stop_timeout = std::chrono::seconds(5);
  // How long a step whose request is in flight may go on after a stop request before its
  // request is cancelled; at most half of `stop_timeout`, so that the Offline report
  // keeps what is left of it.
  base::Clock::Duration stop_grace = std::chrono::seconds(2);
};

namespace detail {
// The fields of the record that the shell's threads wait on.
struct ShellView {
  bool running = false;
  bool stop_requested = false;
  bool thread_ended = false;
  bool has_update_package = false;
  WorkerStatus status = WorkerStatus::Initial;
  friend bool operator==(const ShellView&, const ShellView&) = default;
};
ShellView shell_view(const Worker& worker);
// Wakes the shell's waits when a holder of the lock has changed what they look at.
class ShellWake;
}  // namespace detail

// A locked record: access until destroyed. Unlocking wakes the shell's waits
// (SharedWorker::lock_blocking_when) when the holder changed what they wait on.
class LockedWorker {
 public:
  LockedWorker(LockedWorker&& other) noexcept
      : guard_(std::move(other.guard_)),
        worker_(other.worker_),
        wake_(std::exchange(other.wake_, nullptr)),
        seen_(other.seen_) {}
  LockedWorker& operator=(LockedWorker&&) = delete;
  ~LockedWorker();

  Worker& operator*() const { return *worker_; }
  Worker* operator->() const { return worker_; }

 private:
  friend class SharedWorker;
  LockedWorker(base::AsyncMutex::Guard guard, Worker* worker, detail::ShellWake* wake);
  base::AsyncMutex::Guard guard_;
  Worker* worker_;
  detail::ShellWake* wake_;  // null once moved from
  detail::ShellView seen_;   // as the lock was taken
};

// A shared handle to one Worker behind a FIFO asynchronous mutex; copies reach the same
// record, released with the last handle. The services and settings beside the record
// never change and need no lock.
class SharedWorker {
 public:
  // For tasks on the run time.
  boost::asio::awaitable<LockedWorker> lock() const;
  // For threads outside the run time (main, Ctrl-C, tray); never on a run-time thread.
  LockedWorker lock_blocking() const;
  // The same, once `ready` holds for the record. It looks again each time a holder of the
  // lock has changed `running`, `status`, `update_package`, the stop request or
  // `thread_ended`, and in between waits without waking: the shell's loops cost nothing
  // while nothing happens.
  LockedWorker lock_blocking_when(const std::function<bool(const Worker&)>& ready) const;

  // For tests that must know a thread has gone to wait before they act: block until at
  // least `count` threads or tasks wait in line for the lock, or, for the second, sleep
  // in lock_blocking_when, having found nothing ready. `limit` only bounds a broken
  // test; false when it ran out.
  bool wait_for_lock_waiters(std::size_t count, std::chrono::milliseconds limit) const;
  bool wait_for_change_waiters(std::size_t count, std::chrono::milliseconds limit) const;

  const WorkerServices& services() const;
  const WorkerSettings& settings() const;
  base::Clock& clock() const;
  config::all_configs::ConfigStore& config() const;
  // The server address every new client of the worker talks to.
  const std::string& server_address() const;
  base::StopSignal& stop_signal() const;

  // The executor of the worker's run time: HTTP clients and command tasks live
  // there. Set by run_worker before the first step.
  boost::asio::any_io_executor executor() const;
  void set_executor(boost::asio::any_io_executor executor) const;

  struct Cell;

 private:
  friend SharedWorker new_shared_worker(std::string, WorkerServices, WorkerSettings);
  explicit SharedWorker(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<Cell> cell_;
};

// Builds the record: calls services.collect_system_info once on this thread, then no
// tasks, the given app_name, no package, running false, enabled true, status Initial.
SharedWorker new_shared_worker(std::string app_name, WorkerServices services,
                               WorkerSettings settings = {});

// Logs INFO "Stopping worker", clears `running`, keeps the stop request and wakes the
// worker's waits. Again on every call.
void stop_worker(Worker& worker);

// Sets UpdateRequired when `required`, then replaces the stored package.
void set_update_package(Worker& worker, std::optional<vornlib::messages::Package> package,
                        bool required);

// Whether the shell's start-up wait is over: the worker runs, a stop was requested, or
// the worker thread has ended.
bool start_wait_over(const Worker& worker);

// The grace a step in flight gets after a stop request (base::StopAt::Grace of the
// worker's stop): `stop_grace`, capped at half of `stop_timeout`.
base::Clock::Duration step_stop_grace(const WorkerSettings& settings);

// The worker thread's main task: logs "Worker thread started" and the machine facts,
// sets `running` (unless a stop was already requested), runs the dispatcher until
// `running` is false, waits (within the stop bound) for the results still under way, and
// logs "Worker thread stopped". `executor` is the run time's. Never fails.
boost::asio::awaitable<void> run_worker(SharedWorker worker, boost::asio::any_io_executor executor);

// The body of the worker thread: takes over the run time that main made, one without
// threads of its own (base::RunTime::on_calling_thread), so that this thread runs all of
// the worker's tasks; runs run_worker to its end, then shuts the run time down: every
// unfinished command task is dropped without a result. Marks the record's thread_ended
// last. A run time with threads of its own, or none, is a caller's fault (asserted).
void worker_thread_main(std::unique_ptr<base::RunTime> run_time, SharedWorker worker);

}  // namespace provider::worker
