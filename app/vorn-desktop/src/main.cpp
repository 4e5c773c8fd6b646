// vorn-desktop: the provider agent. Started with --headless it runs without a user
// interface; otherwise it runs in the system tray.
#include "cli.h"
#include "start_up.h"
#include "ui/tray.h"

namespace {

// Step 11 without --headless: the tray's loop. The process normally ends inside it
// (Quit); it returns once a stop signal has stopped the worker and its thread has ended.
void run_tray(provider::worker::SharedWorker worker) {
  auto shown = vorn_desktop::ui::run_tray_ui(std::move(worker));
  if (!shown) {
    throw vorn_desktop::FatalStop("The tray application cannot be run: " + shown.error().message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = vorn_desktop::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  return vorn_desktop::run_agent(*parsed.cli, run_tray);
}
