// The tray alone, without a worker thread, as the agent runs it: for the desktop test of
// the tray shell and for trying it by hand.
#include <cstdio>

#include "provider/worker/worker.h"
#include "ui/tray.h"

int main() {
  auto worker = provider::worker::new_shared_worker("vorn-desktop",
                                                    provider::worker::default_worker_services());
  auto shown = vorn_desktop::ui::run_tray_ui(worker);
  if (!shown) {
    std::fprintf(stderr, "The tray application cannot be run: %s\n", shown.error().message.c_str());
    return 101;
  }
  return 0;
}
