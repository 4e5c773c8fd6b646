/*
 * Builds the Pause submenu and pauses and resumes the worker, keeping the Resume item's title in
 * step. pause_worker disables the worker, records the end time and length, bumps the pause serial
 * and, for a timed pause, spawns end_pause_at; resume_worker re-enables it and clears both
 * records. A waiter that sees a newer serial stops without acting. Both retitle the Resume item
 * through refresh_pause_menu.
 */
#include "ui/pause_menu.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <utility>

namespace vorn_desktop::ui {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr const char* kResumeId = "resume";

// Waits for the end of one timed pause on the boot clock, in slices so that a suspend
// (which stops the run time's timers) delays it by one slice at most, and then resumes
// the worker when the pause records still hold that end.
boost::asio::awaitable<void> end_pause_at(std::shared_ptr<SharedTrayState> shared,
                                          base::Clock::BootTime end, std::uint64_t serial) {
  base::Clock& clock = *shared->services().clock;
  const auto slice = shared->services().pause_check_interval;
  for (;;) {
    // Checked each slice, so a resume or a newer pause ends this wait within one slice.
    if (shared->pause_serial().load() != serial) co_return;  // replaced or resumed
    const auto now = clock.boot_now();
    if (now >= end) break;
    const base::Clock::Duration left = duration_cast<base::Clock::Duration>(end - now);
    const base::Clock::Duration wait = std::min(left, slice);
    co_await clock.sleep_for(wait);
  }
  auto held = co_await shared->mutex().lock();
  // Checked again under the shared mutex: a pause or resume made after the last serial check
  // changed paused_until, and this wait then leaves it alone.
  if (shared->state().paused_until != end) co_return;
  auto resumed = co_await resume_worker(*shared);
  // Nothing awaits this coroutine, so a failed refresh can only be printed.
  if (!resumed) shared->services().print_error(resumed.error().message + "\n");
}

}  // namespace

std::string pause_item_title(const std::optional<PauseDuration>& duration) {
  if (!duration) return "Pause indefinitely";
  const auto whole = duration_cast<seconds>(*duration).count();
  // Whole minutes below an hour, else whole hours, both truncated: 90 s gives "Pause for 1m", 5400
  // s "Pause for 1hr".
  if (whole < 3600) return fmt::format("Pause for {}m", whole / 60);
  return fmt::format("Pause for {}hr", whole / 3600);
}

MenuEntry build_pause_menu() {
  std::vector<MenuEntry> entries;
  // Ids pause_0, pause_1, ... follow the index into pause_durations.
  for (std::size_t n = 0; n < pause_durations.size(); ++n) {
    entries.push_back(
        MenuEntry::item(fmt::format("pause_{}", n), pause_item_title(pause_durations[n])));
  }
  entries.push_back(MenuEntry::separator());
  entries.push_back(MenuEntry::item(kResumeId, "Resume"));
  return MenuEntry::submenu("Pause", std::move(entries));
}

std::string format_pause_duration(const std::optional<PauseDuration>& duration) {
  if (!duration) return "indefinitely";
  const auto whole = duration_cast<seconds>(*duration).count();
  return fmt::format("{}h {}m {}s", whole / 3600, whole % 3600 / 60, whole % 60);
}

SharedTrayState::SharedTrayState(provider::worker::SharedWorker worker,
                                 const TrayServices& services, TrayHandle& tray,
                                 boost::asio::any_io_executor timers)
    : state_{std::move(worker), std::make_shared<PauseCell>(), std::nullopt},
      services_(services),
      tray_(tray),
      timers_(std::move(timers)) {}

boost::asio::awaitable<base::Result<void, TrayError>> pause_worker(
    std::shared_ptr<SharedTrayState> shared, std::optional<PauseDuration> duration) {
  TrayState& state = shared->state();
  std::uint64_t serial = 0;
  base::Result<void, TrayError> refreshed;
  {
    auto worker = co_await state.worker.lock();
    worker->enabled = false;
    const std::string line =
        fmt::format("Pausing operations for {}\n", format_pause_duration(duration));
    shared->services().print(line);

    const auto started = shared->services().clock->boot_now();
    // An indefinite pause leaves paused_until empty but stores a zero duration, which
    // refresh_pause_menu reads as paused.
    state.paused_until.reset();
    if (duration) state.paused_until = started + *duration;
    {
      auto cell = co_await state.pause_duration->mutex.lock();
      state.pause_duration->duration = duration.value_or(PauseDuration::zero());
    }
    // Taken while the worker is locked and passed to the waiter, so any later pause or resume
    // outdates it.
    serial = ++shared->pause_serial();
    refreshed = co_await refresh_pause_menu(*shared);
  }
  if (state.paused_until) {
    auto wait = end_pause_at(shared, *state.paused_until, serial);
    boost::asio::co_spawn(shared->timers(), std::move(wait), boost::asio::detached);
  }
  co_return refreshed;
}

boost::asio::awaitable<base::Result<void, TrayError>> resume_worker(SharedTrayState& shared) {
  TrayState& state = shared.state();
  auto worker = co_await state.worker.lock();
  worker->enabled = true;
  state.paused_until.reset();
  {
    auto cell = co_await state.pause_duration->mutex.lock();
    state.pause_duration->duration.reset();
  }
  ++shared.pause_serial();
  auto refreshed = co_await refresh_pause_menu(shared);
  co_return refreshed;
}

boost::asio::awaitable<base::Result<void, TrayError>> refresh_pause_menu(SharedTrayState& shared) {
  TrayState& state = shared.state();
  auto cell = co_await state.pause_duration->mutex.lock();
  std::string title = "Resume";
  // No duration means not paused: plain "Resume". An indefinite pause gives "Resume (Paused -
  // indefinitely)"; a timed one shows the time left, clamped at zero.
  if (state.pause_duration->duration) {
    std::optional<PauseDuration> left;
    if (state.paused_until) {
      const auto now = shared.services().clock->boot_now();
      left = *state.paused_until > now ? PauseDuration(*state.paused_until - now)
                                       : PauseDuration::zero();
    }
    title = fmt::format("Resume (Paused - {})", format_pause_duration(left));
  }
  std::string id = kResumeId;
  auto retitled = co_await shared.tray().set_item_title(std::move(id), std::move(title));
  base::Result<void, TrayError> done;
  // A false result (no item with the id) is not reported; only a refused or failed change is.
  if (!retitled) done = retitled.error();
  co_return done;
}

}  // namespace vorn_desktop::ui
