#include "cli.h"

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <algorithm>

namespace vorn_desktop {
namespace {

// The parser takes "--headless=true" as a way to set a flag; here no flag takes a value.
void refuse_flag_values(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (!arg.starts_with("--")) continue;
    auto equals = arg.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(arg.substr(0, equals));
    throw CLI::ArgumentMismatch::FlagOverride(name);
  }
}

}  // namespace

std::string_view level_text(const Verbosity& verbosity) {
  int n = int{verbosity.verbose} - int{verbosity.quiet};
  if (n < 0) return "off";
  static constexpr std::string_view kLevels[] = {"error", "warn", "info", "debug", "trace"};
  return kLevels[std::min(n, 4)];
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"", "vorn-desktop"};
  app.set_version_flag("-V,--version", "vorn-desktop 0.28.0");
  app.footer("Vorn Compute");

  Cli cli;
  int verbose = 0;
  int quiet = 0;
  // Flags take no value: "--headless=true" is a usage error, not a way to set it.
  app.add_flag("--auto-update", cli.auto_update)->disable_flag_override();
  app.add_flag("--use-latest", cli.use_latest)->disable_flag_override();
  auto* v =
      app.add_flag("-v,--verbose", verbose, "Increase logging verbosity")->disable_flag_override();
  auto* q =
      app.add_flag("-q,--quiet", quiet, "Decrease logging verbosity")->disable_flag_override();
  q->excludes(v);
  app.add_flag("--headless", cli.headless)->disable_flag_override();

  try {
    refuse_flag_values(argc, argv);
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return {std::nullopt, 2};
  }
  // The counters are eight bits wide; more occurrences change nothing.
  cli.verbosity.verbose = static_cast<std::uint8_t>(std::min(verbose, 255));
  cli.verbosity.quiet = static_cast<std::uint8_t>(std::min(quiet, 255));
  return {cli, 0};
}

}  // namespace vorn_desktop
