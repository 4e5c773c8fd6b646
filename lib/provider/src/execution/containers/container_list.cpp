/*
 * Lists the engine's containers from its typed list reply. list_containers connects a client of
 * its own, calls list_reply with all as given and size=false, and maps each entry in the engine's
 * order.
 */
#include "execution/containers/container_list.h"
#include "engine/api.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::ContainerSummary;

ContainerSummary to_container_summary(const engine::ListedContainer& entry) {
  // A missing id or names list becomes empty, and the other fields are copied as given. The
  // initializer is positional, so its order must follow ContainerSummary's members.
  return ContainerSummary{entry.id.value_or(""), entry.image,
                          entry.command,         entry.created,
                          entry.status,          entry.names.value_or(std::vector<std::string>{})};
}

asio::awaitable<base::Result<std::vector<ContainerSummary>, ProviderError>> list_containers(
    bool all, const ExecutionSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  // flag_text writes all as the query's text value.
  engine::Query query = {{"all", engine::flag_text(all)}, {"size", "false"}};
  auto listed = co_await list_reply(*docker, std::move(query));
  if (!listed) co_return listed.error();
  std::vector<ContainerSummary> summaries;
  summaries.reserve(listed->containers.size());
  for (const auto& entry : listed->containers) summaries.push_back(to_container_summary(entry));
  co_return summaries;
}

asio::awaitable<base::Result<engine::ContainerList, ProviderError>> list_reply(
    engine::Client& docker, engine::Query query) {
  auto listed = co_await engine::list_containers(docker, std::move(query));
  if (!listed) co_return ProviderError(listed.error());
  co_return std::move(*listed);
}

}  // namespace provider::execution
