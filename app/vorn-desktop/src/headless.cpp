#include "headless.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "self_update/update.h"
#include "start_up.h"

namespace vorn_desktop {
namespace {

enum class Pass { Continue, Done };

// The automatic-update branch of one pass, run only with --auto-update.
Pass auto_update_pass(const provider::worker::SharedWorker& worker, const Installer& install) {
  auto held = worker.lock_blocking();
  if (held->update_package) {
    // The lock stays held through the download, the check, the unpacking and the
    // replacement: the worker's dispatcher and a Ctrl-C wait until the update has ended.
    const self_update::Package package = *held->update_package;
    VORN_INFO(kLogTarget, "Updating client using: {:#?}", package);
    auto installed = install(package);
    if (!installed) {
      VORN_ERROR(kLogTarget, "Client update error: {}", installed.error());
      // Unwinding releases the lock; the worker is neither stopped nor told.
      throw FatalStop("Failed to update client. Exiting.");
    }
    VORN_INFO(kLogTarget, "Client updated successfully. Exiting. Restart might be required.");
    provider::worker::stop_worker(*held);
    return Pass::Done;
  }
  if (held->status == provider::worker::WorkerStatus::UpdateRequired) {
    throw FatalStop("Client update required, but no suitable version found. Exiting.");
  }
  return Pass::Continue;
}

}  // namespace

Installer self_installer() {
  return [](const self_update::Package& package) -> base::Result<void, self_update::UpdateError> {
    // The path is taken before anything is fetched or touched.
    auto executable = self_update::current_executable();
    if (!executable) return executable.error();
    return self_update::run_self_update(package, *executable);
  };
}

void run_headless(const provider::worker::SharedWorker& worker, bool auto_update,
                  const Installer& install) {
  VORN_INFO(kLogTarget, "Running in headless mode, auto-update={}", auto_update);
  for (;;) {
    {
      auto held = worker.lock_blocking();
      if (!held->running) break;
    }
    if (auto_update && auto_update_pass(worker, install) == Pass::Done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  VORN_INFO(kLogTarget, "Headless loop finished");
}

}  // namespace vorn_desktop
