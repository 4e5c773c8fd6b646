// vorn-desktop: the provider agent. Started with --headless it runs without a user
// interface; otherwise it runs in the system tray.
#include <csignal>

#include "cli.h"
#include "platform/secret_store.h"
#include "start_up.h"
#include "ui/tray.h"

namespace {

// The main loop of a run without --headless: the tray's. The process normally ends inside it
// (Quit); after SIGTERM or SIGHUP it returns once the worker's thread has ended. A Ctrl-C
// stops only the worker: the tray stays up until Quit.
void run_tray(provider::worker::SharedWorker worker) {
  auto shown = vorn_desktop::ui::run_tray_ui(std::move(worker));
  if (!shown) {
    throw vorn_desktop::FatalStop("The tray application cannot be run: " + shown.error().message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: the secret store's helper is this executable started again.
  if (auto status = platform::run_secret_store_helper_if_asked(argc, argv)) return *status;
  auto parsed = vorn_desktop::parse_command_line(argc, argv);
  if (!parsed.cli) return parsed.exit_status;
  return vorn_desktop::run_agent(*parsed.cli, run_tray, [](int signal_number) {
    if (signal_number == SIGTERM || signal_number == SIGHUP) {
      vorn_desktop::ui::end_tray_with_worker();
    }
  });
}
