// The clean-up of finished containers: the node's exited containers, each removed once
// its finish lies more than the grace period back.
#include "provider/execution/cleanup.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/api.h"
#include "engine/finished_at.h"
#include "execution/containers/container_list.h"
#include "execution/containers/container_work_dir.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

// Engine list filter: only containers that carry the label "vorncompute" and have exited.
constexpr std::string_view kFilters = R"({"label":["vorncompute"],"status":["exited"]})";

// The listed names joined by ",", or "<unknown>" without any.
std::string names_of(const engine::ListedContainer& entry) {
  // Names {"/a","/b"} give "/a,/b"; an absent list gives "<unknown>", used only in log text.
  if (!entry.names) return "<unknown>";
  std::string out;
  for (const auto& name : *entry.names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// The container's id and every name it is listed under: the references its working
// directories may be named after.
std::vector<std::string> references_of(const std::string& id,
                                       const engine::ListedContainer& entry) {
  // The id comes first, then each listed name with its leading "/" kept;
  // remove_container_work_dirs skips empty or invalid references.
  std::vector<std::string> out = {id};
  if (entry.names) out.insert(out.end(), entry.names->begin(), entry.names->end());
  return out;
}

// One listed container: inspected, and removed when it finished long enough ago.
asio::awaitable<void> clean_one(engine::Client& docker, const engine::ListedContainer& entry,
                                const base::Clock& clock, const ExecutionSettings& settings) {
  // Each missing or unparsable step below logs a WARN and skips this container only; the pass goes
  // on with the next one.
  if (!entry.id) {
    VORN_WARN(kContainerLog, "Failed to get id for container '{}'", names_of(entry));
    co_return;
  }
  const std::string& id = *entry.id;
  auto inspected = co_await engine::inspect_container(docker, id);
  if (!inspected) {
    VORN_WARN(kContainerLog, "Failed to inspect container {}: {}", id, inspected.error().display());
    co_return;
  }
  if (!inspected->state) {
    VORN_WARN(kContainerLog, "Failed to get state of container {}", id);
    co_return;
  }
  if (!inspected->state->finished_at) {
    VORN_WARN(kContainerLog, "Failed to get finished_at for container {}", id);
    co_return;
  }
  auto finished = engine::parse_rfc3339(*inspected->state->finished_at);
  if (!finished) {
    VORN_WARN(kContainerLog, "Failed to parse finished_at for container {}: {}", id,
              finished.error().display());
    co_return;
  }
  // Compares the parsed finish time with the clock's wall time. A container still inside the grace
  // period is kept and looked at again on a later pass.
  auto past = engine::past_grace_period(*finished, clock.wall_now());
  if (!past) {
    VORN_WARN(kContainerLog, "Failed to calculate time passed for container {}: {}", id,
              past.error().display());
    co_return;
  }
  if (!*past) co_return;

  VORN_INFO(kContainerLog, "Removing container {}", id);
  // The container goes first. If its removal fails, its working directories are left alone, so
  // they are never deleted while the container still exists.
  auto removed = co_await engine::container_delete(docker, id);
  if (!removed) {
    VORN_ERROR(kContainerLog, "Failed to remove container {}: {}", id, removed.error().display());
    co_return;
  }
  // Called only once the container is gone, with the id and the listed names as references.
  auto dropping = remove_container_work_dirs(references_of(id, entry), settings);
  co_await std::move(dropping);
}

}  // namespace

asio::awaitable<base::Result<void, ProviderError>> cleanup_finished_containers(
    const ExecutionSettings& settings, const base::Clock& clock) {
  // Only a failed connection or a failed listing ends the pass with an error; failures on single
  // containers never do.
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();

  // all=false lists running containers only, but the status filter leaves only exited ones, so
  // what "all" does here depends on the engine.
  engine::Query query = {{"all", "false"}, {"size", "false"}, {"filters", std::string(kFilters)}};
  auto listed = co_await list_reply(*docker, std::move(query));
  if (!listed) co_return listed.error();

  // Containers are handled one at a time, in listing order.
  for (const auto& entry : listed->containers) co_await clean_one(*docker, entry, clock, settings);
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::execution
