// The start and stop order of the agent, shared by the headless and the tray builds:
// command line, one run time, the logging set-up, the check of the executable's name, the
// shared worker record, the stop-signal handler, the worker thread, the wait until the
// worker runs, the main loop (headless or tray), the join of the worker thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "cli.h"
#include "provider/worker/worker.h"

namespace vorn_desktop {

inline constexpr std::string_view kLogTarget = "vorn_desktop";

// A fatal stop. Thrown on the main thread: main's locals are given up on the way out (the
// shared record's lock is released, the log writers write out what they hold), then
// run_agent prints the message on standard error and ends the process with status 101.
// The worker thread is neither stopped nor told.
class FatalStop : public std::exception {
 public:
  explicit FatalStop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The main loop of a run without --headless: the tray's event loop, given a handle of
// the shared record once the worker runs. It may return when the tray ends; the agent
// then stops as after the headless loop.
using TrayLoop = std::function<void(provider::worker::SharedWorker)>;

// Told of each stop signal (its number) on the signal thread, after the worker was told
// to stop.
using StopSignalHook = std::function<void(int)>;

// Whether the executable's file stem may run the agent: "vorn-service" or
// "vorn-desktop", byte for byte.
bool accepted_app_name(std::string_view stem);

// The worker's settings from the environment: VORN_STOP_TIMEOUT, in seconds (a decimal
// number above zero, at most a day), bounds a stop from the signal to the end of the
// process; unset, or not such a number (logged as WARN): 5 s. run_agent hands the worker
// thread that bound less the share of the shut-down that follows the thread's end.
provider::worker::WorkerSettings worker_settings_from_environment();

// Looks at the record at once, then every 100 ms, until the worker runs, a stop was
// requested or the worker thread has ended. True unless the thread ended before the
// worker ever ran.
bool wait_for_worker_start(const provider::worker::SharedWorker& worker);

// Runs the agent with the parsed command line and returns the exit status: 0 after a
// normal end, 1 when the run time cannot be created. Fatal stops end the process with
// 101 from inside. `tray` runs when `cli.headless` is false.
int run_agent(const Cli& cli, const TrayLoop& tray, const StopSignalHook& on_stop_signal = {});

}  // namespace vorn_desktop
