// vorn-desktop: the provider agent. Started with --headless it runs without a user
// interface; otherwise it runs in the system tray.
#include <cstdio>

#include "cli.h"
#include "start_up.h"

namespace {

// Without --headless the agent runs in the tray, which this build does not have yet.
int run_without_headless() {
  std::fputs("This build of vorn-desktop runs only with --headless.\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = vorn_desktop::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  if (!parsed.cli->headless) return run_without_headless();
  return vorn_desktop::run_agent(*parsed.cli, {});
}
