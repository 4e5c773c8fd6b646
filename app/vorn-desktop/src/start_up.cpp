#include "start_up.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/blocking_job.h"
#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/run_time.h"
#include "base/seconds_setting.h"
#include "base/utf8.h"
#include "headless.h"
#include "platform/secret_store.h"
#include "platform/signals.h"
#include "provider/agent/services.h"
#include "telemetry/telemetry.h"

namespace vorn_desktop {

namespace worker = provider::worker;

namespace {

// The worker thread and what it left behind. A fatal stop, or a thread that outlasts the
// stop bound, leaves it running: the destructor then lets it go instead of ending the
// process with std::terminate.
class WorkerThread {
 public:
  WorkerThread(std::unique_ptr<base::RunTime> run_time, worker::SharedWorker shared)
      : failure_(std::make_shared<std::exception_ptr>()), end_(std::make_shared<End>()) {
    thread_ = std::thread([run_time = std::move(run_time), shared = std::move(shared),
                           failure = failure_, end = end_]() mutable {
      try {
        worker::worker_thread_main(std::move(run_time), shared);
      } catch (...) {
        // Stored before the record says the thread ended, so whoever sees that under the
        // lock sees the failure too.
        *failure = std::current_exception();
        auto held = shared.lock_blocking();
        held->thread_ended = true;
      }
      {
        std::lock_guard lock(end->mutex);
        end->done = true;
      }
      end->changed.notify_all();
    });
  }
  ~WorkerThread() {
    if (thread_.joinable()) thread_.detach();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // The exception that ended the thread, as text; none when it ended normally. Only
  // after join, or after the record said the thread ended.
  std::optional<std::string> failure() const {
    if (!*failure_) return std::nullopt;
    try {
      std::rethrow_exception(*failure_);
    } catch (const std::exception& e) {
      return base::quoted(e.what());
    } catch (...) {
      return std::string("an exception of unknown type");
    }
  }
  // Joins the thread once it has ended, waiting at most until `deadline` (none: for as
  // long as it takes); false when it had not ended by then. A thread held up in the file
  // system (a hung mount) must not hold the end of the process beyond the stop bound.
  bool join_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (deadline) {
      std::unique_lock lock(end_->mutex);
      if (!end_->changed.wait_until(lock, *deadline, [&] { return end_->done; })) return false;
    }
    thread_.join();
    return true;
  }

 private:
  struct End {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<std::exception_ptr> failure_;
  std::shared_ptr<End> end_;
  std::thread thread_;
};

// What the stop bound keeps for the work after the worker thread's end: the run time's
// shut-down, the joins, the last log lines and the writers' flush, and the jobs still on
// the blocking pools. That work takes milliseconds; a tenth of the bound, at most half a
// second, leaves it room on a loaded machine and the worker the rest.
base::Clock::Duration shut_down_share(base::Clock::Duration bound) {
  return std::min<base::Clock::Duration>(bound / 10, std::chrono::milliseconds(500));
}

// The part of that share kept for the very end, after the waits for the worker thread
// and the pools' jobs have ended or given up: the writers' flush and the exit, a few
// milliseconds. The rest goes to the waits, so that a worker thread that a loaded
// machine makes late, not one stuck, still gets joined.
base::Clock::Duration exit_share(base::Clock::Duration bound) { return shut_down_share(bound) / 5; }

[[noreturn]] void fatal_stop(std::string message) { throw FatalStop(std::move(message)); }

template <class E>
[[noreturn]] void fatal_stop(std::string_view message, const E& error) {
  throw FatalStop(fmt::format("{}: {}", message, base::debug_text(error)));
}

// The executable's file stem, once it is known to be a name that may run the agent.
std::string checked_app_name() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) fatal_stop("Failed to get current executable path", base::IoError(error));
  if (!exe.has_filename()) fatal_stop("Failed to get current executable name");
  std::string stem = base::to_valid_utf8(exe.stem().native());
  if (!accepted_app_name(stem)) {
    fatal_stop(fmt::format(
        "Executable name should be 'vorn-service' or 'vorn-desktop'. Found: '{}'", stem));
  }
  return stem;
}

int run_steps(const Cli& cli, const TrayLoop& tray, const StopSignalHook& on_stop_signal,
              const base::Result<void, base::IoError>& signals_blocked) {
  const std::string_view level = level_text(cli.verbosity);

  std::unique_ptr<base::RunTime> run_time;
  try {
    // The worker thread itself carries the agent's I/O at any machine size: every task
    // on the run time waits without blocking, and blocking work has pools of its own.
    // Threads of the run time's own only handed each request and its reply from thread
    // to thread, and those wake-ups cost more than the idle polls themselves.
    run_time = base::RunTime::on_calling_thread();
  } catch (const std::system_error& e) {
    fmt::print(stderr, "Error: {}\n", base::debug_text(base::IoError(e.code(), e.what())));
    return 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", base::quoted(e.what()));
    return 1;
  }

  auto set_up = run_time->block_on(telemetry::init_telemetry("vorn-worker", std::string(level)));
  if (!set_up) fatal_stop(set_up.error().display());
  std::vector<telemetry::WriterGuard> guards = std::move(*set_up);

  std::string app_name = checked_app_name();
  // The bound runs from the stop signal to the end of the process: the worker thread gets
  // it less the share of what comes after the thread's end.
  worker::WorkerSettings settings = worker_settings_from_environment();
  const base::Clock::Duration stop_bound = settings.stop_timeout;
  settings.stop_timeout -= shut_down_share(stop_bound);
  std::optional<worker::SharedWorker> shared = worker::new_shared_worker(
      app_name, provider::agent::production_worker_services(), std::move(settings));

  if (!signals_blocked) fatal_stop("Error setting Ctrl-C handler", signals_blocked.error());
  auto watcher =
      platform::StopSignalWatcher::start([on_signal = *shared, on_stop_signal](int signal_number) {
        {
          auto held = on_signal.lock_blocking();
          worker::stop_worker(*held);
        }
        // A stop waits for no secret store: a helper still waiting for one goes now. The
        // line marks the moment from which no helper starts.
        const std::size_t ended = platform::end_secret_store_calls();
        VORN_DEBUG(kLogTarget, "Secret store calls ended for the stop ({} under way)", ended);
        if (on_stop_signal) on_stop_signal(signal_number);
      });
  if (!watcher) fatal_stop("Error setting Ctrl-C handler", watcher.error());

  std::optional<WorkerThread> worker_thread;
  try {
    worker_thread.emplace(std::move(run_time), *shared);
  } catch (const std::system_error& e) {
    fatal_stop(e.what());
  }

  if (!wait_for_worker_start(*shared)) {
    auto failure = worker_thread->failure();
    fatal_stop(failure ? "Worker thread ended before the worker ran: " + *failure
                       : std::string("Worker thread ended before the worker ran"));
  }

  if (cli.headless) {
    run_headless(*shared, cli.auto_update);
  } else {
    tray(*shared);
  }

  // From the stop's request on, the waits below end in time for the exit to keep its
  // share of the bound.
  std::optional<std::chrono::steady_clock::time_point> waits_end;
  if (const auto stop_at = shared->stop_signal().requested_at()) {
    waits_end = *stop_at + stop_bound - exit_share(stop_bound);
  }
  const bool joined = worker_thread->join_until(waits_end);
  if (!joined) {
    VORN_WARN(kLogTarget,
              "The worker thread outlasted the stop bound: the process ends without it");
  } else if (auto failure = worker_thread->failure()) {
    fatal_stop("Failed to join worker thread: " + *failure);
  } else {
    VORN_INFO(kLogTarget, "Worked thread finished");
  }

  watcher->reset();
  platform::end_secret_store_calls();
  // A job that the worker's end left on a blocking pool (a copy's unpacking, a folder's
  // removal, a look at a hung folder) touches nothing of the worker any more, but the
  // pools' destructors would wait for it at exit: it gets what the bound has left, and
  // the process ends without it after that.
  bool jobs_ended = false;
  if (joined) {
    jobs_ended = base::wait_for_blocking_jobs(waits_end.value_or(shared->clock().now()));
    if (!jobs_ended) {
      VORN_WARN(kLogTarget,
                "Jobs on the blocking pools outlasted the stop bound: the process ends without "
                "them");
    }
  }
  shared.reset();
  guards.clear();
  if (!jobs_ended) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

worker::WorkerSettings worker_settings_from_environment() {
  worker::WorkerSettings settings;
  if (auto seconds = base::seconds_setting("VORN_STOP_TIMEOUT", kLogTarget)) {
    settings.stop_timeout = std::chrono::duration_cast<base::Clock::Duration>(*seconds);
  }
  return settings;
}

bool accepted_app_name(std::string_view stem) {
  return stem == "vorn-service" || stem == "vorn-desktop";
}

bool wait_for_worker_start(const worker::SharedWorker& shared) {
  for (;;) {
    {
      auto held = shared.lock_blocking();
      if (worker::start_wait_over(*held)) return held->running || held->stop_requested;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int run_agent(const Cli& cli, const TrayLoop& tray, const StopSignalHook& on_stop_signal) {
  // Before the first thread starts, so that every thread inherits the mask and the stop
  // signals reach only the watcher's sigwait. A failure shows at the handler's step.
  const base::Result<void, base::IoError> signals_blocked = platform::block_stop_signals();
  try {
    return run_steps(cli, tray, on_stop_signal, signals_blocked);
  } catch (const FatalStop& stop) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", stop.what());
    std::fflush(stderr);
    // The worker thread may still run: end without running static destructors under it.
    std::_Exit(101);
  }
}

}  // namespace vorn_desktop
