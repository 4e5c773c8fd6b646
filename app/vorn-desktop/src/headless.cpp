#include "headless.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "start_up.h"

namespace vorn_desktop {
namespace {

enum class Pass { Continue, Done };

// The automatic-update branch of one pass, run only with --auto-update: it will look at
// the stored update package and the status, install a package with the lock held and
// stop the worker after a successful update (Done), or make a fatal stop. This build has
// no self-update yet, so --auto-update is accepted and the loop behaves as without it.
Pass auto_update_pass(const provider::worker::SharedWorker& /*worker*/) { return Pass::Continue; }

}  // namespace

void run_headless(const provider::worker::SharedWorker& worker, bool auto_update) {
  VORN_INFO(kLogTarget, "Running in headless mode, auto-update={}", auto_update);
  for (;;) {
    {
      auto held = worker.lock_blocking();
      if (!held->running) break;
    }
    if (auto_update && auto_update_pass(worker) == Pass::Done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  VORN_INFO(kLogTarget, "Headless loop finished");
}

}  // namespace vorn_desktop
