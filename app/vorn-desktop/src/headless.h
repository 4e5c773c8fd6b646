// The main loop of an agent started with --headless.
#pragma once

#include <functional>

#include "base/result.h"
#include "provider/worker/worker.h"
#include "self_update/error.h"
#include "vornlib/messages/package.h"

namespace vorn_desktop {

// Installs an update package over the running executable: the one step of the
// automatic-update branch that tests replace, so that none replaces its own runner.
using Installer =
    std::function<base::Result<void, self_update::UpdateError>(const vornlib::messages::Package&)>;

// The installer of the program: the executable's path from /proc/self/exe (refused when
// the file has been deleted), then the whole self-update over it.
Installer self_installer();

// Logs "Running in headless mode, auto-update={}", then watches the shared record until
// `running` is false, and logs "Headless loop finished". It wakes only when the record's
// `running`, `status` or update package changed, never on a timer. With `auto_update`
// it also looks at the stored update package: it installs one with `install`,
// holding the record's lock from "Updating client using: {:#?}" to stop_worker (the
// worker and a Ctrl-C wait meanwhile), and stops the worker after a success. A failed
// install, or a required update without a package, is a fatal stop (FatalStop).
void run_headless(const provider::worker::SharedWorker& worker, bool auto_update,
                  const Installer& install = self_installer());

}  // namespace vorn_desktop
