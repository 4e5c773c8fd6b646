/*
 * Builds the Schedule submenu and turns its clicks into a saved weekly schedule.
 * build_schedule_menu keeps each item's MenuEntry as a field of its own, so handle_schedule_option
 * can match a clicked id against them, and it also assembles the submenu from copies of them. A
 * preset click saves its schedule directly. A toggle click flips its flag, merges the flagged
 * presets and saves the union. Every save goes through save_schedule, which recomputes all four
 * flags by comparing each preset with the saved schedule, so those flags, not the click, decide
 * the marks.
 */
#include "ui/schedule_menu.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "config/all_configs.h"

namespace vorn_desktop::ui {
namespace {

namespace schedule = config::schedule;
namespace all_configs = config::all_configs;

// One toggle item's id and title. The index in kToggles ties it to toggle_presets()[i], options[i]
// and selected[i].
struct Toggle {
  const char* id;
  const char* title;
};
constexpr std::array<Toggle, 4> kToggles = {{
    {"work_hours", "Work Hours (8AM - 5PM)"},
    {"after_work", "After Work (5PM - Midnight)"},
    {"nightly_hours", "Nightly (Midnight - 8AM)"},
    {"weekends", "Weekends"},
}};

}  // namespace

// A function-local static, built once on the first call (the language makes that initialization
// thread-safe) and shared by every later save.
const std::array<schedule::WeeklySchedule, 4>& toggle_presets() {
  static const std::array<schedule::WeeklySchedule, 4> presets = {
      schedule::work_hours_schedule(), schedule::after_work_schedule(),
      schedule::nightly_hours_schedule(), schedule::weekends_schedule()};
  return presets;
}

ScheduleMenu build_schedule_menu() {
  ScheduleMenu menu;
  menu.always = MenuEntry::item("always", "Always");
  menu.after_hours = MenuEntry::item("after_hours", "After Hours");
  menu.nightly = MenuEntry::item("nightly", "Nightly");
  menu.open_config = MenuEntry::item("open_config", "Open Config");
  for (std::size_t i = 0; i < kToggles.size(); ++i) {
    menu.options[i] = MenuEntry::check_item(kToggles[i].id, kToggles[i].title);
  }
  // The submenu holds copies of the entries, so fields changed on the record afterwards never
  // reach it.
  menu.submenu = MenuEntry::submenu(
      "Schedule", {menu.always, menu.after_hours, menu.nightly, MenuEntry::separator(),
                   menu.options[0], menu.options[1], menu.options[2], menu.options[3],
                   MenuEntry::separator(), menu.open_config});
  return menu;
}

// Builds the whole record and keeps only its submenu; the fresh `selected` flags are thrown away.
MenuEntry build_schedule_submenu() { return build_schedule_menu().submenu; }

boost::asio::awaitable<void> save_schedule(ScheduleMenu& menu, schedule::WeeklySchedule chosen,
                                           const TrayServices& services) {
  // Flags are set before the store lock is taken, which keeps the lock order: ScheduleMenu, then
  // the store.
  for (std::size_t i = 0; i < menu.selected.size(); ++i) {
    menu.selected[i] = schedule::same_weekly_schedule(toggle_presets()[i], chosen);
  }
  auto store = co_await services.config->lock();
  all_configs::set_config(store->schedule, std::move(chosen), services.config->context());
}

boost::asio::awaitable<void> handle_schedule_option(ScheduleMenu& menu, std::string_view id,
                                                    TrayHandle& tray,
                                                    const TrayServices& services) {
  // Always saves a default-constructed WeeklySchedule, whatever that default holds.
  if (id == menu.always.id) {
    schedule::WeeklySchedule every_day;
    co_await save_schedule(menu, std::move(every_day), services);
    co_return;
  }
  // After Hours is after_work, nightly_hours and weekends merged in two steps.
  if (id == menu.after_hours.id) {
    schedule::WeeklySchedule evenings_and_nights = schedule::merge_weekly_schedules(
        schedule::after_work_schedule(), schedule::nightly_hours_schedule());
    schedule::WeeklySchedule chosen =
        schedule::merge_weekly_schedules(evenings_and_nights, schedule::weekends_schedule());
    co_await save_schedule(menu, std::move(chosen), services);
    co_return;
  }
  if (id == menu.nightly.id) {
    schedule::WeeklySchedule chosen = schedule::nightly_hours_schedule();
    co_await save_schedule(menu, std::move(chosen), services);
    co_return;
  }

  // A linear search: k equal to the size means the id is no toggle, and the click is dropped.
  std::size_t k = 0;
  while (k < menu.options.size() && id != menu.options[k].id) ++k;
  if (k == menu.options.size()) co_return;

  // The inversion only chooses what gets merged; save_schedule then overwrites every flag. If the
  // union equals no single preset, all four flags end false.
  menu.selected[k] = !menu.selected[k];
  // With no toggle flagged, the empty schedule is what gets saved.
  schedule::WeeklySchedule chosen = schedule::empty_weekly_schedule();
  for (std::size_t i = 0; i < menu.options.size(); ++i) {
    if (menu.selected[i]) chosen = schedule::merge_weekly_schedules(chosen, toggle_presets()[i]);
  }
  co_await save_schedule(menu, std::move(chosen), services);

  // Marks are set only after the save. A refused mark leaves the schedule saved and the remaining
  // marks unchanged, and skips the "Selected" line.
  for (std::size_t i = 0; i < menu.options.size(); ++i) {
    // A copy, because set_item_checked takes its id by value and the id is moved into it.
    std::string option_id = menu.options[i].id;
    auto marked = co_await tray.set_item_checked(std::move(option_id), menu.selected[i]);
    if (!marked) {
      services.print_error(marked.error().message + "\n");
      co_return;
    }
  }
  // Names the clicked toggle even when its flag ended false.
  const std::string line = fmt::format("Selected schedule option: {}\n", menu.options[k].title);
  services.print(line);
}

boost::asio::awaitable<void> open_schedule_file(const TrayServices& services) {
  auto store = co_await services.config->lock();
  all_configs::open_config_file(store->schedule.name, services.config->context());
}

}  // namespace vorn_desktop::ui
