/*
 * Builds the context for an existing container from a typed engine::ContainerInspection.
 * facts_of_config reads the AttachFlags, Tty and the "auto_remove" label. inspected_container adds
 * the id, the name without its leading slash, whether the status is "created", and the log
 * settings. take_facts copies those facts into the context. read_container_config refreshes only
 * the config-derived fields, while container_context checks, connects, makes the working directory
 * and inspects, in that order.
 */
#include <optional>
#include <string_view>

#include "engine/api.h"
#include "engine/encoding.h"
#include "execution/containers/container_context.h"
#include "execution/containers/container_reference.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

InspectedContainer facts_of_config(const engine::ContainerInspection::Config& config) {
  InspectedContainer facts;
  facts.attach = AttachFlags::of(config);
  facts.tty = config.tty;
  // True only when the label is exactly "true"; an absent label or any other text gives false.
  facts.auto_remove = config.label("auto_remove") == "true";
  return facts;
}

void take_facts(InspectedContainer facts, ContainerContext& context) {
  context.attach = facts.attach;
  context.tty = facts.tty;
  context.auto_remove = facts.auto_remove;
  context.id = std::move(facts.id);
  context.name = std::move(facts.name);
  context.never_started = facts.never_started;
  context.log_config = std::move(facts.log_config);
}

}  // namespace

void read_container_config(const engine::ContainerInspection::Config& config,
                           ContainerContext& context) {
  InspectedContainer facts = facts_of_config(config);
  facts.id = context.id;
  facts.name = context.name;
  // These fields come from the inspection as a whole, not from its Config, so the context's values
  // are kept and only the config-derived facts change.
  facts.never_started = context.never_started;
  facts.log_config = context.log_config;
  take_facts(std::move(facts), context);
}

base::Result<InspectedContainer, ProviderError> inspected_container(
    const engine::ContainerInspection& inspection) {
  if (!inspection.config) {
    return ProviderError::docker_api_unexpected_output("Failed to get container config");
  }
  InspectedContainer facts = facts_of_config(*inspection.config);
  facts.id = inspection.id;
  facts.name = inspection.name;
  if (!facts.name.empty() && facts.name.front() == '/') facts.name.erase(0, 1);
  // No state gives false; only the status "created" marks a container that has never run.
  facts.never_started = inspection.state && inspection.state->status == "created";
  // The log settings are copied as the inspection gave them, including when there are none.
  facts.log_config = inspection.log_config;
  return facts;
}

asio::awaitable<base::Result<ContainerContext, ProviderError>> container_context(
    std::string container, const ExecutionSettings& settings) {
  if (auto checked = check_container_reference(container); !checked) co_return checked.error();
  // A reference the engine's paths cannot carry fails before anything is made for it.
  if (auto segment = engine::path_segment(container); !segment)
    co_return ProviderError(segment.error());
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  WorkDirHold hold;
  auto work_dir = co_await create_container_work_dir(container, settings, &hold);
  if (!work_dir) co_return ProviderError(work_dir.error());

  // The inspection comes after the directory is made, so a failure here returns with the directory
  // already in place.
  auto inspection = co_await engine::inspect_container(*docker, container);
  if (!inspection) co_return ProviderError(inspection.error());
  auto facts = inspected_container(*inspection);
  if (!facts) co_return facts.error();
  ContainerContext context{std::move(*docker), std::move(container), std::move(*work_dir), {}};
  take_facts(std::move(*facts), context);
  // The hold is moved in last; take_facts leaves it untouched.
  context.work_dir_hold = std::move(hold);
  co_return context;
}

}  // namespace provider::execution
