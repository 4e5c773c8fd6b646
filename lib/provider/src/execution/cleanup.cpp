// The clean-up of finished containers: the node's exited containers, each removed once
// its finish lies more than the grace period back.
#include "provider/execution/cleanup.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "engine/api.h"
#include "engine/finished_at.h"
#include "execution/container.h"
#include "execution/reply.h"
#include "json/reader.h"
#include "json/value.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
using json::Value;

namespace {

constexpr std::string_view kFilters = R"({"label":["vorncompute"],"status":["exited"]})";

// The listed names joined by ",", or "<unknown>" without any.
std::string names_of(const Value& entry) {
  const Value* names = entry.find("Names");
  const auto* list = names ? names->if_array() : nullptr;
  if (list == nullptr) return "<unknown>";
  std::string out;
  for (const Value& name : *list) {
    if (!out.empty()) out += ',';
    if (const auto* text = name.if_string()) out += *text;
  }
  return out;
}

// Why an inspection gave nothing to read.
struct InspectFailure {
  std::string text;
};

// GET /containers/{id}/json, read as JSON.
asio::awaitable<base::Result<Value, InspectFailure>> inspect_container(engine::Client& docker,
                                                                       const std::string& id) {
  auto reply = co_await engine::container_inspect(docker, id);
  if (!reply) co_return InspectFailure{reply.error().display()};
  auto parsed = json::parse(reply->body);
  if (!parsed) {
    co_return InspectFailure{"the inspection reply is no JSON: " + parsed.error().display()};
  }
  co_return std::move(*parsed);
}

// The container's id and every name it is listed under: the references its working
// directories may be named after.
std::vector<std::string> references_of(const std::string& id, const Value& entry) {
  std::vector<std::string> out = {id};
  const Value* names = entry.find("Names");
  if (const auto* list = names ? names->if_array() : nullptr) {
    for (const Value& name : *list) {
      if (const auto* text = name.if_string()) out.push_back(*text);
    }
  }
  return out;
}

// One listed container: inspected, and removed when it finished long enough ago.
asio::awaitable<void> clean_one(engine::Client& docker, const Value& entry,
                                const base::Clock& clock, const EngineSettings& settings) {
  const Value* id_value = entry.find("Id");
  const std::string* id = id_value ? id_value->if_string() : nullptr;
  if (id == nullptr) {
    VORN_WARN(kContainerLog, "Failed to get id for container '{}'", names_of(entry));
    co_return;
  }
  auto inspected = co_await inspect_container(docker, *id);
  if (!inspected) {
    VORN_WARN(kContainerLog, "Failed to inspect container {}: {}", *id, inspected.error().text);
    co_return;
  }
  auto finished_text = finished_at_text(*inspected);
  if (const auto* missing = std::get_if<FinishMissing>(&finished_text)) {
    if (*missing == FinishMissing::State) {
      VORN_WARN(kContainerLog, "Failed to get state of container {}", *id);
    } else {
      VORN_WARN(kContainerLog, "Failed to get finished_at for container {}", *id);
    }
    co_return;
  }
  auto finished = engine::parse_rfc3339(std::get<std::string>(finished_text));
  if (!finished) {
    VORN_WARN(kContainerLog, "Failed to parse finished_at for container {}: {}", *id,
              finished.error().display());
    co_return;
  }
  auto past = engine::past_grace_period(*finished, clock.wall_now());
  if (!past) {
    VORN_WARN(kContainerLog, "Failed to calculate time passed for container {}: {}", *id,
              past.error().display());
    co_return;
  }
  if (!*past) co_return;

  VORN_INFO(kContainerLog, "Removing container {}", *id);
  auto removed = co_await engine::container_delete(docker, *id);
  if (!removed) {
    VORN_ERROR(kContainerLog, "Failed to remove container {}: {}", *id, removed.error().display());
    co_return;
  }
  auto dropping = remove_container_work_dirs(references_of(*id, entry), settings);
  co_await std::move(dropping);
}

}  // namespace

asio::awaitable<base::Result<void, ProviderError>> cleanup_finished_containers(
    const EngineSettings& settings, const base::Clock& clock) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();

  engine::Query query = {{"all", "false"}, {"size", "false"}, {"filters", std::string(kFilters)}};
  auto listed = co_await list_reply(*docker, std::move(query));
  if (!listed) co_return listed.error();

  for (const Value& entry : listed->as_array()) co_await clean_one(*docker, entry, clock, settings);
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::execution
