// The Schedule submenu: three presets that replace the saved weekly schedule, four
// toggles whose union is saved and whose check marks follow the last toggle click, and
// Open Config, which opens the schedule file.
//
// Lock order: TrayState, then ScheduleMenu, then the configuration store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <string_view>

#include "base/async_mutex.h"
#include "config/schedule.h"
#include "ui/tray_services.h"
#include "ui/tray_shell.h"

namespace vorn_desktop::ui {

struct ScheduleMenu {
  MenuEntry submenu;  // "Schedule" with its ten entries
  MenuEntry always;
  MenuEntry after_hours;
  MenuEntry nightly;
  MenuEntry open_config;
  // The toggles in toggle order: work_hours, after_work, nightly_hours, weekends.
  std::array<MenuEntry, 4> options;
  // Flag i: the last saved schedule equals preset i (all false until the first save).
  std::array<bool, 4> selected{};
};

// ScheduleMenu behind its own mutex, shared like TrayState.
struct SharedScheduleMenu {
  base::AsyncMutex mutex;
  ScheduleMenu menu;  // only with `mutex` held
};

// The toggles' presets in toggle order.
const std::array<config::schedule::WeeklySchedule, 4>& toggle_presets();

// A new record: every item enabled and without check mark, `selected` all false,
// whatever schedule is saved.
ScheduleMenu build_schedule_menu();
// Only the submenu of a new record, for the tray menu.
MenuEntry build_schedule_submenu();

// Recomputes `selected` from `schedule`, then puts it in the store and writes its file
// (a failed write is logged by the store and not seen here).
boost::asio::awaitable<void> save_schedule(ScheduleMenu& menu,
                                           config::schedule::WeeklySchedule schedule,
                                           const TrayServices& services);

// Acts on a clicked id that the tray's handler passes on (with TrayState and this
// record locked). A preset saves; a toggle inverts its flag, saves the union of the
// flagged presets, sets the four marks from the flags and prints "Selected schedule
// option: {}". Any other id does nothing. A mark the shell refuses ends the click with
// the shell's error on standard error.
boost::asio::awaitable<void> handle_schedule_option(ScheduleMenu& menu, std::string_view id,
                                                    TrayHandle& tray, const TrayServices& services);

// Opens the schedule file with the desktop's default application (the Configuration
// and Open Config items); saves, marks and prints nothing.
boost::asio::awaitable<void> open_schedule_file(const TrayServices& services);

}  // namespace vorn_desktop::ui
