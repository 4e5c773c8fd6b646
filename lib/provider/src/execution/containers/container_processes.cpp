/*
 * Gives the host's process ids for a container. Each pass asks for the list through
 * retrying_engine and returns any list given. An error that is not a Status refusal fails at once;
 * otherwise shows_running inspects the container, and a stopped or gone one yields an empty list.
 * For one that still runs, the pass waits through RetryWaits and asks again, until the waits run
 * out.
 */
#include "execution/containers/container_processes.h"

#include <fmt/format.h>

#include <optional>

#include "engine/api.h"
#include "engine/replies.h"
#include "execution/engine_retry.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

// Whether the container runs (or is paused), as its inspection says; one the engine no
// longer has does not.
asio::awaitable<base::Result<bool, ProviderError>> shows_running(engine::Client& docker,
                                                                 const std::string& container,
                                                                 const StreamSettings& settings) {
  auto inspecting = retrying_engine<engine::ContainerInspection>(
      [&] { return engine::inspect_container(docker, container); }, settings);
  auto inspection = co_await std::move(inspecting);
  if (!inspection) {
    // A 404 means the engine no longer has the container, which counts as not running, so the
    // caller returns an empty list.
    if (inspection.error().status_code() == 404) co_return false;
    co_return ProviderError(inspection.error());
  }
  std::optional<std::string> status;
  if (inspection->state) status = inspection->state->status;
  // No state or status counts as not running; only "running" and "paused" count as running.
  co_return status && (*status == "running" || *status == "paused");
}

}  // namespace

asio::awaitable<base::Result<std::vector<std::int64_t>, ProviderError>> container_processes(
    engine::Client& docker, const std::string& container, const StreamSettings& settings) {
  using Ids = std::vector<std::int64_t>;
  // The waits are made once, outside the loop, so they carry on across passes rather than
  // restarting.
  RetryWaits waits(settings);
  while (true) {
    auto listing = retrying_engine<std::optional<Ids>>(
        [&] { return engine::container_process_ids(docker, container); }, settings);
    auto ids = co_await std::move(listing);
    // An empty list the engine gives is returned as is; only a missing list or a refusal goes on
    // to the state check.
    if (ids && *ids) co_return std::move(**ids);
    // Status refusals fall through to the state check, while other errors, such as failed reads,
    // end here.
    if (!ids && ids.error().kind() != engine::EngineError::Kind::Status) {
      co_return ProviderError(ids.error());
    }
    auto asking = shows_running(docker, container, settings);
    auto running = co_await std::move(asking);
    if (!running) co_return running.error();
    if (!*running) co_return Ids{};
    if (waits.run_out()) {
      // When the waits run out, a refusal returns its own error and a missing list becomes a
      // Decode error naming the container.
      if (!ids) co_return ProviderError(ids.error());
      co_return ProviderError(engine::EngineError::decode(
          fmt::format("the engine lists no process of container '{}', which runs", container)));
    }
    auto pause = waits.next();
    co_await std::move(pause);
  }
}

}  // namespace provider::execution
