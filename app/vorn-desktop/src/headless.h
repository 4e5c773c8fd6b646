// The main loop of an agent started with --headless.
#pragma once

#include "provider/worker/worker.h"

namespace vorn_desktop {

// Logs "Running in headless mode, auto-update={}", then watches the shared record every
// 100 ms until `running` is false, and logs "Headless loop finished". With `auto_update`
// each pass also looks for an update package to install (see headless.cpp).
void run_headless(const provider::worker::SharedWorker& worker, bool auto_update);

}  // namespace vorn_desktop
