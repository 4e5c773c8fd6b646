// The Pause submenu and the pause state of the tray: pausing the worker for a time or
// indefinitely, resuming it (by a click or when a timed pause runs out), and the title
// of the Resume item that shows the pause.
//
// Lock order: TrayState, then the shared worker record, then the pause cell.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "provider/worker/worker.h"
#include "ui/tray_services.h"
#include "ui/tray_shell.h"

namespace vorn_desktop::ui {

using PauseDuration = std::chrono::nanoseconds;

// The Pause items' durations by the number in their ids; none means indefinitely.
inline const std::array<std::optional<PauseDuration>, 4> pause_durations = {
    std::chrono::seconds(1800), std::chrono::seconds(14400), std::chrono::seconds(28800),
    std::nullopt};

// "Pause for 30m" (below an hour, whole minutes), "Pause for 4hr" (whole hours),
// "Pause indefinitely".
std::string pause_item_title(const std::optional<PauseDuration>& duration);

// The Pause submenu: pause_0 .. pause_3, a separator, resume "Resume".
MenuEntry build_pause_menu();

// "{}h {}m {}s" of the whole seconds (hours not limited to 24); "indefinitely" for none.
std::string format_pause_duration(const std::optional<PauseDuration>& duration);

// The chosen duration while paused (zero for an indefinite pause), none when not.
struct PauseCell {
  base::AsyncMutex mutex;
  std::optional<PauseDuration> duration;  // only with `mutex` held
};

struct TrayState {
  provider::worker::SharedWorker worker;
  std::shared_ptr<PauseCell> pause_duration = std::make_shared<PauseCell>();
  // The end of the current timed pause on the boot clock; none when not paused and
  // during an indefinite pause.
  std::optional<base::Clock::BootTime> paused_until;
};

// TrayState behind its mutex, shared by the tray's hook, every handler and the waits
// of timed pauses; with the fixed things beside it that need no lock.
class SharedTrayState {
 public:
  // `services` and `tray` outlive every handler and every wait. Pause ends wait on
  // `timers`, a run time that lives as long as the tray.
  SharedTrayState(provider::worker::SharedWorker worker, const TrayServices& services,
                  TrayHandle& tray, boost::asio::any_io_executor timers);

  base::AsyncMutex& mutex() { return mutex_; }
  TrayState& state() { return state_; }  // only with mutex() held
  const TrayServices& services() const { return services_; }
  TrayHandle& tray() const { return tray_; }
  const boost::asio::any_io_executor& timers() const { return timers_; }
  // Moved on by every pause and resume, so that the wait of a replaced pause ends early.
  std::atomic<std::uint64_t>& pause_serial() { return pause_serial_; }

 private:
  base::AsyncMutex mutex_;
  TrayState state_;
  const TrayServices& services_;
  TrayHandle& tray_;
  boost::asio::any_io_executor timers_;
  std::atomic<std::uint64_t> pause_serial_{0};
};

// Each takes SharedTrayState with its mutex held by the caller. A failed retitle ends
// the step there (what was set stays set) and is returned.

// Clears `enabled`, prints "Pausing operations for {}", records the pause and retitles
// Resume; a timed pause then ends by itself at its end as resume_worker would, unless a
// later pause or a resume came first.
boost::asio::awaitable<base::Result<void, TrayError>> pause_worker(
    std::shared_ptr<SharedTrayState> shared, std::optional<PauseDuration> duration);

// Sets `enabled`, clears the pause and retitles Resume; prints nothing.
boost::asio::awaitable<base::Result<void, TrayError>> resume_worker(SharedTrayState& shared);

// Retitles Resume from the pause cell: "Resume", or "Resume (Paused - {})" with the time
// left now (zero once past) or "indefinitely". A menu without the item is no failure.
boost::asio::awaitable<base::Result<void, TrayError>> refresh_pause_menu(SharedTrayState& shared);

}  // namespace vorn_desktop::ui
