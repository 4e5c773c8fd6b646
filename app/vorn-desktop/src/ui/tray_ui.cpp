#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/run_time.h"
#include "base/walled.h"
#include "platform/user_dirs.h"
#include "ui/desktop_libraries.h"
#include "ui/gtk_tray.h"
#include "ui/icon.h"
#include "ui/log_target.h"
#include "ui/tray.h"

namespace vorn_desktop::ui {
namespace {

std::atomic<bool> stop_asked{false};
std::atomic<bool> end_with_worker{false};

gboolean quit_loop(gpointer /*data*/) {
  // Only ever run by the toolkit's loop, which runs once the libraries are loaded.
  base::walled_void(
      [] {
        if (const auto* gtk = desktop::loaded_tray_libraries()) gtk->main_quit();
      },
      [](const std::string& text) {
        VORN_ERROR(kLogTarget, "Tray: ending the loop failed: {}", text);
      });
  return G_SOURCE_REMOVE;
}

// Ends the tray's loop once the worker thread has ended after the session's end was
// asked for. Looks every 100 ms, on a thread of its own: the toolkit's thread never waits
// for the record's lock.
class WorkerEndWatch {
 public:
  explicit WorkerEndWatch(provider::worker::SharedWorker worker)
      : thread_([this, worker = std::move(worker)] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            if (done_) break;
            lock.unlock();
            const bool ended = end_with_worker && worker.lock_blocking()->thread_ended;
            lock.lock();
            if (ended) {
              stop_tray_ui();
              break;
            }
          }
        }) {}
  ~WorkerEndWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

void end_tray_with_worker() { end_with_worker = true; }

void stop_tray_ui() {
  stop_asked = true;
  // Queued, never run here: only the toolkit's own thread may end its loop. Before the
  // libraries are loaded there is no loop to end yet: run_tray_ui looks at stop_asked
  // once they are.
  if (const auto* gtk = desktop::loaded_tray_libraries()) gtk->glib->idle_add(quit_loop, nullptr);
}

base::Result<void, TrayError> run_tray_ui(provider::worker::SharedWorker worker) {
  const TrayServices services = default_tray_services();
  // First of all: without them there is nothing to show.
  if (auto loaded = desktop::tray_libraries(); !loaded) return loaded.error();

  const std::string icon =
      place_tray_icon(tray_icon_pixels(), tray_icon_path(), platform::runtime_dir());

  // Events come only from the loop, which starts after the queue is in place.
  TrayEventQueue* queue = nullptr;
  auto tray = GtkTray::start(build_full_tray_menu(), icon,
                             [&queue](TrayEvent event) { queue->post(std::move(event)); });
  if (!tray) return tray.error();

  // The waits of timed pauses live as long as the tray.
  base::RunTime timers(1);
  auto state = std::make_shared<SharedTrayState>(worker, services, **tray, timers.executor());
  auto schedule = std::make_shared<SharedScheduleMenu>();
  schedule->menu = build_schedule_menu();
  TrayEventQueue events(**tray, state, schedule);
  queue = &events;

  {
    WorkerEndWatch watch(std::move(worker));
    if (!stop_asked) (*tray)->run();
  }
  // Handle what was clicked before the loop ended.
  events.wait_idle();
  return {};
}

}  // namespace vorn_desktop::ui
