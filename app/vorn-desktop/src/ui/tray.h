// The tray: its menu, the handling of each event of the icon and the menu, the queue
// that runs every event on a run time of its own off the toolkit's thread, and
// run_tray_ui, which shows the tray and runs its event loop on the main thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "provider/worker/worker.h"
#include "ui/pause_menu.h"
#include "ui/schedule_menu.h"
#include "ui/tray_services.h"
#include "ui/tray_shell.h"

namespace vorn_desktop::ui {

// About, Open Logs and the Schedule submenu.
std::vector<MenuEntry> build_tray_menu();
// The whole tray menu: build_tray_menu, the Pause submenu, Configuration and Quit.
std::vector<MenuEntry> build_full_tray_menu();

// "System tray received a left-click at {:?} with size {:?}", and so on; none for a
// double click.
std::optional<std::string> icon_click_line(const IconClick& click);

// One event: icon clicks are printed; a menu click is acted on with TrayState and then
// ScheduleMenu locked (quit, open_logs, resume, pause_0..pause_3, open_config; any
// other id goes to the Schedule submenu).
boost::asio::awaitable<void> handle_tray_event(TrayEvent event, TrayHandle& tray,
                                               std::shared_ptr<SharedTrayState> state,
                                               std::shared_ptr<SharedScheduleMenu> schedule);

// Runs handle_tray_event to its end on a new multi-threaded run time, on the calling
// thread, and then shuts that run time down. A run time that cannot be made is a fatal
// stop.
void run_tray_event(TrayEvent event, TrayHandle& tray, std::shared_ptr<SharedTrayState> state,
                    std::shared_ptr<SharedScheduleMenu> schedule);

// Hands the events, in the order posted, to run_tray_event on a thread of its own, so
// that the toolkit's loop never waits for a handler.
class TrayEventQueue {
 public:
  TrayEventQueue(TrayHandle& tray, std::shared_ptr<SharedTrayState> state,
                 std::shared_ptr<SharedScheduleMenu> schedule);
  // Handles what was posted, then ends the thread.
  ~TrayEventQueue();
  TrayEventQueue(const TrayEventQueue&) = delete;
  TrayEventQueue& operator=(const TrayEventQueue&) = delete;

  // Returns at once; any thread.
  void post(TrayEvent event);
  // Blocks until every event posted so far has been handled (tests).
  void wait_idle();

 private:
  void run();

  TrayHandle& tray_;
  std::shared_ptr<SharedTrayState> state_;
  std::shared_ptr<SharedScheduleMenu> schedule_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TrayEvent> events_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// Prints "{message}" on standard error and ends the process with status 101.
[[noreturn]] void tray_fatal_stop(std::string_view message);

// Shows the tray icon with its menu and runs the toolkit's loop on this (the main)
// thread. The process normally ends inside it (Quit). It returns once the worker thread
// has ended (a stop signal stopped the worker: a tray must not outlive its worker), so
// that the caller joins the thread and ends in order; or at once with the reason why the
// tray cannot be shown (no display, no session bus).
base::Result<void, TrayError> run_tray_ui(provider::worker::SharedWorker worker);

// Ends the loop of run_tray_ui from any thread, also before it runs.
void stop_tray_ui();

}  // namespace vorn_desktop::ui
