#include "headless.h"

#include "base/log.h"
#include "self_update/update.h"
#include "start_up.h"

namespace vorn_desktop {
namespace {

using provider::worker::LockedWorker;

// The automatic-update branch of one pass, run only with --auto-update, with the lock
// held from the look at the record on.
void auto_update_pass(LockedWorker held, const Installer& install, bool& done) {
  if (held->update_package) {
    // The lock stays held through the download, the check, the unpacking and the
    // replacement: the worker's dispatcher and a Ctrl-C wait until the update has ended.
    const vornlib::messages::Package package = *held->update_package;
    VORN_INFO(kLogTarget, "Updating client using: {:#?}", package);
    auto installed = install(package);
    if (!installed) {
      VORN_ERROR(kLogTarget, "Client update error: {}", installed.error());
      // Unwinding releases the lock; the worker is neither stopped nor told.
      throw FatalStop("Failed to update client. Exiting.");
    }
    VORN_INFO(kLogTarget, "Client updated successfully. Exiting. Restart might be required.");
    provider::worker::stop_worker(*held);
    done = true;
    return;
  }
  if (held->status == provider::worker::WorkerStatus::UpdateRequired) {
    throw FatalStop("Client update required, but no suitable version found. Exiting.");
  }
}

}  // namespace

Installer self_installer() {
  return [](const vornlib::messages::Package& package)
             -> base::Result<void, self_update::UpdateError> {
    // The path is taken before anything is fetched or touched.
    auto executable = self_update::current_executable();
    if (!executable) return executable.error();
    return self_update::run_self_update(package, *executable);
  };
}

void run_headless(const provider::worker::SharedWorker& worker, bool auto_update,
                  const Installer& install) {
  VORN_INFO(kLogTarget, "Running in headless mode, auto-update={}", auto_update);
  // Nothing is looked at on a timer: the loop wakes when a holder of the record has
  // changed what it waits on, so a stop or an offered update is acted on at once and an
  // idle agent's main thread sleeps.
  const auto something_to_do = [auto_update](const provider::worker::Worker& w) {
    return !w.running ||
           (auto_update &&
            (w.update_package || w.status == provider::worker::WorkerStatus::UpdateRequired));
  };
  for (bool done = false; !done;) {
    LockedWorker held = worker.lock_blocking_when(something_to_do);
    if (!held->running) break;
    auto_update_pass(std::move(held), install, done);
  }
  VORN_INFO(kLogTarget, "Headless loop finished");
}

}  // namespace vorn_desktop
