// The logging set-up of the agent: one level filter in front of four outputs (the
// console, a text log file, a JSON log file and a JSON log file of errors only, each
// file rotated every hour in UTC), installed as the sink of base/log.h.
//
//   auto guards = run_time.block_on(telemetry::init_telemetry("vorn-worker", "info"));
//   if (!guards) { fatal stop with guards.error().display() }
//   ... every VORN_INFO(...) now reaches the outputs ...
//   guards->clear();   // at the very end: writes out what the outputs still hold
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {
class Clock;
}

namespace telemetry {

// Replaces the per-user logs directory when set to valid UTF-8 (used unchanged, even
// when empty, which means the current directory).
inline constexpr const char* kLogDirVariable = "VORN_LOG_DIR";
// The filter text when init_telemetry is given no level.
inline constexpr const char* kFilterVariable = "VORN_LOG";

// Owner of one output's writer thread. Destroying it writes out the lines queued so far
// (waiting at most 100 ms for room for its stop request and 1 s for the writer) and ends
// the thread.
class WriterGuard {
 public:
  struct State;
  explicit WriterGuard(std::shared_ptr<State> state);
  ~WriterGuard();
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

 private:
  void release();
  std::shared_ptr<State> state_;
};

// A failed set-up: what failed, and the underlying error's description.
struct TelemetryError {
  std::string message;
  std::string cause;
  // message + ": " + cause (the message alone when there is no cause).
  std::string display() const;
};
[[noreturn]] void throw_exception_from_error(const TelemetryError& e,
                                             const boost::source_location& loc);

// Knobs for tests; the defaults are the production values.
struct TelemetrySettings {
  // The clock of record times and of the hourly rotation; null: the real clock. Must
  // outlive the outputs.
  base::Clock* clock = nullptr;
  // Lines each output holds before it drops new ones.
  std::size_t queue_capacity = 128'000;
};

// Installs the logging once per process: directory from kLogDirVariable or the logs
// directory (created with its parents when nothing is there), filter text `level` (else
// kFilterVariable, else "info"), console colours unless NO_COLOR is set non-empty, and
// the files `name`, `name`-bunyan and `name`-bunyan-err with the suffix
// ".YYYY-MM-DD-HH". Returns the four writer guards in the order console, text file,
// JSON file, error file. Must run on a run time (the directory is made on a blocking
// worker). A second call in the same process fails.
boost::asio::awaitable<base::Result<std::vector<WriterGuard>, TelemetryError>> init_telemetry(
    std::string name, std::optional<std::string> level, TelemetrySettings settings = {});

}  // namespace telemetry
