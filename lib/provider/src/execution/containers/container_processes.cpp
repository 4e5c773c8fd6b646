#include "execution/containers/container_processes.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/clock.h"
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
    if (inspection.error().status_code() == 404) co_return false;
    co_return ProviderError(inspection.error());
  }
  std::optional<std::string> status;
  if (inspection->state) status = inspection->state->status;
  co_return status && (*status == "running" || *status == "paused");
}

}  // namespace

asio::awaitable<base::Result<std::vector<std::int64_t>, ProviderError>> container_processes(
    engine::Client& docker, const std::string& container, const StreamSettings& settings) {
  using Ids = std::vector<std::int64_t>;
  base::Clock& clock = settings.clock_in_use();
  const auto give_up = clock.now() + settings.give_up_after;
  auto wait = settings.first_retry;
  while (true) {
    auto listing = retrying_engine<std::optional<Ids>>(
        [&] { return engine::container_process_ids(docker, container); }, settings);
    auto ids = co_await std::move(listing);
    if (ids && *ids) co_return std::move(**ids);
    if (!ids && ids.error().kind() != engine::EngineError::Kind::Status) {
      co_return ProviderError(ids.error());
    }
    auto asking = shows_running(docker, container, settings);
    auto running = co_await std::move(asking);
    if (!running) co_return running.error();
    if (!*running) co_return Ids{};
    if (clock.now() + wait > give_up) {
      if (!ids) co_return ProviderError(ids.error());
      co_return ProviderError(engine::EngineError::decode(
          fmt::format("the engine lists no process of container '{}', which runs", container)));
    }
    auto pause = clock.sleep_for(wait);
    co_await std::move(pause);
    wait = std::min(wait * 2, settings.max_retry);
  }
}

}  // namespace provider::execution
