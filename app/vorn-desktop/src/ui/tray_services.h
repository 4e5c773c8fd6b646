// What the tray's handlers reach outside themselves: the clock, the configuration store,
// the process's output streams, the logs folder and its opener, and the end of the
// process. Production code takes default_tray_services(); tests replace single members.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/clock.h"
#include "base/result.h"
#include "config/directory_error.h"

namespace config::all_configs {
class ConfigStore;
}

namespace vorn_desktop::ui {

struct TrayServices {
  // Pause ends are measured on its boot time, which counts across a suspend. Not null;
  // outlives the tray.
  base::Clock* clock = nullptr;
  // The store whose schedule the Schedule submenu replaces. Not null; outlives the tray.
  config::all_configs::ConfigStore* config = nullptr;
  // A line (its line break included) on standard output, flushed at once: standard
  // output may be a pipe, and Quit ends the process without flushing anything.
  std::function<void(std::string_view)> print;
  // The same on standard error.
  std::function<void(std::string_view)> print_error;
  // The folder that Open Logs opens.
  std::function<base::Result<std::filesystem::path, config::DirectoryError>()> logs_dir;
  // Opens a folder with the desktop's default application without waiting for it, and
  // returns the error of starting the opener. An opener that starts and then fails is
  // told of later, on the thread that reaps it: `failed` gets why.
  std::function<std::error_code(const std::filesystem::path&,
                                std::function<void(std::string_view why)> failed)>
      open;
  // Ends the process with status 0 after flushing the output streams; does not return
  // in production.
  std::function<void()> quit;
  // The longest wait of a timed pause between two looks at the boot clock: a suspended
  // machine's timers stop, so the end is found at most this long after a resume.
  base::Clock::Duration pause_check_interval = std::chrono::seconds(5);
};

// The system clock, the process-wide store, the real streams, logs_dir, xdg-open and
// _Exit(0).
TrayServices default_tray_services();

// Writes `text` to standard output and flushes it; standard error when `error`.
void print_flushed(std::string_view text, bool error = false);

// Flushes standard output and standard error, then ends the process with status 0,
// without running exit handlers or destructors (the worker thread may be mid-request).
[[noreturn]] void quit_process();

}  // namespace vorn_desktop::ui
