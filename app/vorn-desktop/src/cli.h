// The executable's command line: five options, the parser's help and version, usage
// errors ending the process with status 2. No option falls back to an environment
// variable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn_desktop {

struct Verbosity {
  std::uint8_t verbose = 0;  // one more per -v/--verbose
  std::uint8_t quiet = 0;    // one more per -q/--quiet
};

struct Cli {
  bool auto_update = false;
  bool use_latest = false;  // accepted and never read
  Verbosity verbosity;
  bool headless = false;
};

// The level text handed to the logging set-up: "off" below zero, then "error" (no flag),
// "warn", "info", "debug", and "trace" from four -v on.
std::string_view level_text(const Verbosity& verbosity);

// The parsed command line, or the exit status when the parser already answered: 0 after
// printing help or version on standard output, 2 after printing a usage error on
// standard error.
struct ParsedCommandLine {
  std::optional<Cli> cli;
  int exit_status = 0;
};
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace vorn_desktop
