// The watch on a container's stop that the forwarders of one start share: a wait with the
// condition "next-exit", registered before the start request goes out, ends exactly when
// this run of the container has stopped. A wait whose reply breaks off without telling
// the stop (a lost connection, an engine restarting) is asked again, with the condition
// "not-running" once the container has been started (which answers at once for one that
// has stopped meanwhile), and with growing waits while the engine cannot be reached.
//
//   auto watch = co_await StopWatch::start(context.docker, context.container, streams);
//   ... container_start ...; (*watch)->started();
//   if (co_await (*watch)->wait_for(grace)) ...  // it stopped within the grace
//
// Thread-safety: every member may be called from any thread, and by several forwarders at
// once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "base/task.h"
#include "engine/client.h"
#include "engine/finished_at.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

class StopWatch {
 public:
  // Registers the first wait (its reply's head awaited, so that the engine has it) and
  // starts watching on the awaiting coroutine's executor; DockerApiError when the engine
  // refuses the wait or cannot be reached.
  static boost::asio::awaitable<base::Result<std::shared_ptr<StopWatch>, ProviderError>> start(
      engine::Client docker, std::string container, StreamSettings settings);

  // A watch that `watcher` keeps: the process counts as stopped once it has ended. For a
  // stop told otherwise than by the engine's waits (an exec's, or the tests' own).
  static std::shared_ptr<StopWatch> watching(const boost::asio::any_io_executor& executor,
                                             boost::asio::awaitable<void> watcher,
                                             base::Clock* clock = nullptr);

  // Stops watching.
  ~StopWatch() { watcher_.abort(); }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // The start request has been sent: a wait asked again from now on is "not-running".
  void started() { started_->store(true); }

  // Whether the engine has told of the stop (or could not be asked for `give_up_after`).
  bool stopped() const { return watcher_.is_finished(); }

  // Resumes once the container has stopped: a quiet wait (base/race.h).
  boost::asio::awaitable<base::WaitEnd> wait() { return watcher_.finished(); }

  // Whether the container stops within `grace` (at once, when it has).
  boost::asio::awaitable<bool> wait_for(base::Clock::Duration grace);

  // The watcher, for a race of its own (next_unless_ended).
  base::JoinHandle<void>& handle() { return watcher_; }

 private:
  StopWatch(std::shared_ptr<std::atomic<bool>> started, base::JoinHandle<void> watcher,
            base::Clock& clock)
      : started_(std::move(started)), watcher_(std::move(watcher)), clock_(clock) {}

  // Shared with the watcher, which owns everything else it uses: it may run a moment past
  // the watch's end.
  std::shared_ptr<std::atomic<bool>> started_;
  base::JoinHandle<void> watcher_;
  base::Clock& clock_;
};

// The stop of `container` as its inspection times it ("FinishedAt"), asked again while the
// engine cannot be reached; none when the engine gives no time (or its zero time, for a
// container that has not stopped) or cannot be asked.
boost::asio::awaitable<std::optional<engine::UtcInstant>> container_finished_at(
    engine::Client& docker, const std::string& container, const StreamSettings& settings);

// Whether a container that has stopped (it is asked once it has) stopped no later than
// `moment` and `settings.stop_lag` after it: what it then did was its own, not a cut's
// doing. False where its stop has no time.
boost::asio::awaitable<bool> stopped_by(engine::Client& docker, const std::string& container,
                                        base::Clock::WallTime moment,
                                        const StreamSettings& settings);

}  // namespace provider::execution
