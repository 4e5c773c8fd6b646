/*
 * Watches for a container's stop through the engine's wait endpoint. StopWatch::start asks a first
 * "next-exit" wait before it returns, so a failure of that request is start's own failure. It then
 * spawns watch on the current executor. watch reads that reply and, while replies end without a
 * record, asks again with retries. The watcher task finishing is the stop that wait_for awaits.
 * container_finished_at and stopped_by read the inspection's FinishedAt to judge whether the stop
 * came by a given wall time plus stop_lag.
 */
#include "execution/streams/stop_watch.h"

#include <boost/asio/this_coro.hpp>

#include <array>

#include "base/log.h"
#include "base/timeout.h"
#include "engine/api.h"
#include "execution/engine_retry.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

// Whether a wait's reply told of the stop: a record came before its end. What the record
// says does not matter here; the exit code is the arm's own wait's.
asio::awaitable<bool> told_of_stop(std::unique_ptr<engine::ByteReader> body) {
  engine::JsonRecordReader records(std::move(body));
  bool told = false;
  while (true) {
    auto record = co_await records.next();
    // A read error or the body's end ends the loop. An error after at least one record still
    // counts as told.
    if (!record || !*record) co_return told;
    told = true;
  }
}

asio::awaitable<void> watch(engine::Client docker, std::string container, StreamSettings settings,
                            std::shared_ptr<std::atomic<bool>> started,
                            std::unique_ptr<engine::ByteReader> first) {
  auto told = told_of_stop(std::move(first));
  // When the first reply told of the stop, the watcher finishes at once.
  if (co_await std::move(told)) co_return;
  while (true) {
    // Named before it is awaited (CONTRIBUTING.md, "co_await and temporaries").
    std::string condition = started->load() ? "not-running" : "next-exit";
    auto asking = retrying_engine<engine::StreamResponse>(
        [&]() {
          return engine::container_wait(docker, container, {{"condition", condition}});
        },
        settings);
    auto reply = co_await std::move(asking);
    // Anything but a 404 status is logged at WARN. In every case the watcher finishes, and waiters
    // see that as the stop.
    if (!reply) {
      // A container the engine no longer has has stopped; an engine that could not be
      // asked for so long leaves nothing to wait for.
      if (reply.error().kind() != engine::EngineError::Kind::Status ||
          reply.error().status_code() != 404) {
        VORN_WARN(kContainerLog, "The stop of container '{}' cannot be watched: {}", container,
                  reply.error().display());
      }
      co_return;
    }
    // A reply that ended without a record goes round the loop and asks again.
    auto again = told_of_stop(std::move(reply->body));
    if (co_await std::move(again)) co_return;
  }
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<StopWatch>, ProviderError>> StopWatch::start(
    engine::Client docker, std::string container, StreamSettings settings) {
  engine::Query query = {{"condition", "next-exit"}};
  auto first = co_await engine::container_wait(docker, container, std::move(query));
  // No watcher is spawned when the first wait fails.
  if (!first) co_return ProviderError(first.error());
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Taken before `settings` is moved into the watcher.
  base::Clock& clock = settings.clock_in_use();
  auto executor = co_await asio::this_coro::executor;
  auto watcher = base::spawn(executor, watch(std::move(docker), std::move(container),
                                             std::move(settings), started, std::move(first->body)));
  co_return std::shared_ptr<StopWatch>(
      new StopWatch(std::move(started), std::move(watcher), clock));
}

std::shared_ptr<StopWatch> StopWatch::watching(const asio::any_io_executor& executor,
                                               asio::awaitable<void> watcher, base::Clock* clock) {
  // A null `clock` falls back to the real clock.
  return std::shared_ptr<StopWatch>(new StopWatch(std::make_shared<std::atomic<bool>>(false),
                                                  base::spawn(executor, std::move(watcher)),
                                                  clock ? *clock : base::real_clock()));
}

asio::awaitable<std::optional<engine::UtcInstant>> container_finished_at(
    engine::Client& docker, const std::string& container, const StreamSettings& settings) {
  auto asking = retrying_engine<engine::ContainerInspection>(
      [&]() { return engine::inspect_container(docker, container); }, settings);
  auto inspection = co_await std::move(asking);
  // A failed inspection, a missing state or a missing FinishedAt all give none, which stopped_by
  // counts as not stopped.
  if (!inspection || !inspection->state || !inspection->state->finished_at) co_return std::nullopt;
  auto time = engine::parse_rfc3339(*inspection->state->finished_at);
  // The engines' zero time ("0001-01-01T00:00:00Z") lies before the epoch.
  if (!time || time->seconds < 0) co_return std::nullopt;
  co_return *time;
}

asio::awaitable<bool> stopped_by(engine::Client& docker, const std::string& container,
                                 base::Clock::WallTime moment, const StreamSettings& settings) {
  auto asking = container_finished_at(docker, container, settings);
  auto finished = co_await std::move(asking);
  // E.g. with moment 10:00:00.000 and stop_lag 500 ms, a FinishedAt of 10:00:00.400 counts as
  // stopped by then; 10:00:00.600 does not.
  const auto by = engine::to_utc_instant(
      moment + std::chrono::duration_cast<base::Clock::WallTime::duration>(settings.stop_lag));
  co_return finished.has_value() && *finished <= by;
}

asio::awaitable<bool> StopWatch::wait_for(base::Clock::Duration grace) {
  // An already stopped watch answers without waiting. Otherwise with_timeout tells whether the
  // watcher finished within `grace`.
  if (stopped()) co_return true;
  auto waiting = base::with_timeout(clock_, grace, watcher_.finished());
  co_return co_await std::move(waiting);
}

}  // namespace provider::execution
