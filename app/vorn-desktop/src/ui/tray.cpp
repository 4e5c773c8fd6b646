/*
 * Handles the tray's events and supplies its default services and menus. Toolkit callbacks post
 * events to TrayEventQueue, whose single thread takes them in order. Each event runs through
 * run_tray_event on a run time of its own, which runs handle_tray_event. Icon clicks are printed.
 * Menu clicks go to handle_menu_click, which holds the TrayState lock and then the ScheduleMenu
 * lock for the whole click and dispatches on the id.
 */
#include "ui/tray.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/run_time.h"
#include "config/all_configs.h"
#include "config/directories.h"
#include "platform/open_with.h"

namespace vorn_desktop::ui {
namespace {

// A coordinate as a debug form shows floating-point numbers: always with a fraction.
std::string coordinate(double value) {
  // Example: 12 gives "12.0" and 12.5 gives "12.5". Infinities and NaN take the plain format.
  if (std::isfinite(value) && value == std::floor(value)) return fmt::format("{:.1f}", value);
  return fmt::format("{}", value);
}

// The number n of an id "pause_n", if the rest of the id is an unsigned decimal number.
std::optional<std::uint64_t> pause_number(std::string_view id) {
  constexpr std::string_view kPrefix = "pause_";
  // A shorter id gives a shorter slice, so "pause" fails here.
  if (id.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = id.substr(kPrefix.size());
  std::uint64_t n = 0;
  // from_chars accepts digits only, with no sign or spaces. "pause_" (empty rest), "pause_2x" (end
  // short of the rest) and a number beyond 64 bits (an error code) all give none.
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return n;
}

boost::asio::awaitable<void> handle_menu_click(std::string id, TrayHandle& tray,
                                               std::shared_ptr<SharedTrayState> state,
                                               std::shared_ptr<SharedScheduleMenu> schedule) {
  const TrayServices& services = state->services();
  // Both locks stay held until the coroutine ends, so a second click waits for this one.
  auto tray_held = co_await state->mutex().lock();
  auto schedule_held = co_await schedule->mutex.lock();

  // Only the resume and pause branches assign it; every other branch leaves it as constructed.
  base::Result<void, TrayError> done;
  if (id == "quit") {
    services.quit();
  } else if (id == "open_logs") {
    // A logs folder that cannot be found is dropped without a message.
    auto dir = services.logs_dir();
    if (dir) {
      // A failed start now, a failed opener later from another thread: the same line.
      auto failed = [print_error = services.print_error](std::string_view why) {
        print_error(fmt::format("Failed to open logs directory: {}\n", why));
      };
      // A nonzero code means the opener never started; it is reported through the same lambda as a
      // later failure.
      if (std::error_code error = services.open(*dir, failed)) failed(error.message());
    }
  } else if (id == "resume") {
    done = co_await resume_worker(*state);
  } else if (auto n = pause_number(id)) {
    // Example: "pause_3" selects the indefinite pause. "pause_7" does nothing and does not reach
    // the Schedule handler.
    if (*n < pause_durations.size()) {
      std::optional<PauseDuration> duration = pause_durations[*n];
      done = co_await pause_worker(state, duration);
    }
  } else if (id == "about") {
    // Nothing to show: the tray has no window.
  } else if (id == "open_config") {
    // Both "Configuration" and the Schedule submenu's "Open Config" carry this id; the
    // schedule is the one configuration the tray edits, so both open its file.
    co_await open_schedule_file(services);
  } else {
    // Unknown ids also land here, and the Schedule handler ignores them.
    co_await handle_schedule_option(schedule->menu, id, tray, services);
  }
  if (!done) services.print_error(done.error().message + "\n");
}

}  // namespace

// Flushed right away so the text is out before a later _Exit.
void print_flushed(std::string_view text, bool error) {
  std::FILE* stream = error ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// _Exit skips exit handlers and destructors, so buffered output would be lost without these
// flushes.
void quit_process() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

TrayServices default_tray_services() {
  TrayServices services;
  services.clock = &base::real_clock();
  services.config = &config::all_configs::config_store();
  services.print = [](std::string_view text) { print_flushed(text); };
  services.print_error = [](std::string_view text) { print_flushed(text, true); };
  services.logs_dir = [] { return config::directories::logs_dir(); };
  services.open = [](const std::filesystem::path& path,
                     std::function<void(std::string_view)> failed) {
    // opener_failure returns a reason only for wait statuses it counts as failures; otherwise
    // `failed` is not called.
    return platform::open_with_default_app(path, [failed = std::move(failed)](int wait_status) {
      if (auto why = platform::opener_failure(wait_status)) failed(*why);
    });
  };
  services.quit = [] { quit_process(); };
  return services;
}

std::vector<MenuEntry> build_tray_menu() {
  return {MenuEntry::item("about", "About"), MenuEntry::separator(),
          MenuEntry::item("open_logs", "Open Logs"), MenuEntry::separator(),
          build_schedule_submenu()};
}

std::vector<MenuEntry> build_full_tray_menu() {
  std::vector<MenuEntry> menu = build_tray_menu();
  menu.push_back(build_pause_menu());
  menu.push_back(MenuEntry::separator());
  menu.push_back(MenuEntry::item("open_config", "Configuration"));
  menu.push_back(MenuEntry::separator());
  menu.push_back(MenuEntry::item("quit", "Quit"));
  return menu;
}

std::optional<std::string> icon_click_line(const IconClick& click) {
  const char* kind = nullptr;
  switch (click.button) {
    case IconClick::Button::Left:
      kind = "left";
      break;
    case IconClick::Button::Right:
      kind = "right";
      break;
    // A double click prints nothing.
    case IconClick::Button::Double:
      return std::nullopt;
  }
  // Doubled braces print literal ones. Example: x = 12 prints "x: 12.0".
  return fmt::format(
      "System tray received a {}-click at Position {{ x: {}, y: {} }} with size Size {{ width: "
      "{}, height: {} }}\n",
      kind, coordinate(click.position.x), coordinate(click.position.y),
      coordinate(click.size.width), coordinate(click.size.height));
}

boost::asio::awaitable<void> handle_tray_event(TrayEvent event, TrayHandle& tray,
                                               std::shared_ptr<SharedTrayState> state,
                                               std::shared_ptr<SharedScheduleMenu> schedule) {
  if (const auto* click = std::get_if<IconClick>(&event)) {
    if (auto line = icon_click_line(*click)) state->services().print(*line);
    co_return;
  }
  // The click's id is copied out of the event before the event goes away.
  std::string id = std::get<MenuClick>(event).id;
  co_await handle_menu_click(std::move(id), tray, std::move(state), std::move(schedule));
}

void run_tray_event(TrayEvent event, TrayHandle& tray, std::shared_ptr<SharedTrayState> state,
                    std::shared_ptr<SharedScheduleMenu> schedule) {
  // Construction may throw. tray_fatal_stop does not return, so run_time is set below.
  std::unique_ptr<base::RunTime> run_time;
  try {
    run_time = std::make_unique<base::RunTime>();
  } catch (const std::exception& e) {
    tray_fatal_stop(fmt::format("Failed to create the asynchronous run time: {}", e.what()));
  }
  // block_on runs on the calling thread, the queue's thread, and shutdown follows after each
  // event: every event gets a new run time.
  run_time->block_on(
      handle_tray_event(std::move(event), tray, std::move(state), std::move(schedule)));
  run_time->shutdown();
}

TrayEventQueue::TrayEventQueue(TrayHandle& tray, std::shared_ptr<SharedTrayState> state,
                               std::shared_ptr<SharedScheduleMenu> schedule)
    : tray_(tray), state_(std::move(state)), schedule_(std::move(schedule)) {
  // Started in the body, after every member is initialized, because run reads them at once.
  thread_ = std::thread([this] { run(); });
}

TrayEventQueue::~TrayEventQueue() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so run's wait condition cannot miss it.
    closing_ = true;
  }
  changed_.notify_all();
  // run returns only once the queue is empty, so events posted before destruction are still
  // handled.
  thread_.join();
}

void TrayEventQueue::post(TrayEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // notify_all, since both run and wait_idle may be waiting on `changed_`.
  changed_.notify_all();
}

void TrayEventQueue::wait_idle() {
  std::unique_lock lock(mutex_);
  // busy_ covers an event already popped but still running, so an empty queue alone is not idle.
  changed_.wait(lock, [this] { return events_.empty() && !busy_; });
}

void TrayEventQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !events_.empty(); });
    // Woken with closing set and events left, the loop keeps handling them; it returns only when
    // the queue is empty.
    if (events_.empty()) return;
    TrayEvent event = std::move(events_.front());
    events_.pop_front();
    busy_ = true;
    // Unlocked while the handler runs, so post never blocks the toolkit's thread.
    lock.unlock();
    run_tray_event(std::move(event), tray_, state_, schedule_);
    lock.lock();
    busy_ = false;
    // Wakes wait_idle once the handler has finished.
    changed_.notify_all();
  }
}

void tray_fatal_stop(std::string_view message) {
  print_flushed(fmt::format("{}\n", message), true);
  std::fflush(stdout);
  // stderr was already flushed by print_flushed; 101 is the exit status.
  std::_Exit(101);
}

}  // namespace vorn_desktop::ui
