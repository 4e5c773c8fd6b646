/*
 * Builds the engine create request from a job's ContainerDesc, sends it, and then makes the new
 * container's working directory. create_request maps the description into a CreateOptions name and
 * a ContainerConfig body. create_container connects, sends the request, and packs the connection,
 * the returned id, the working directory and its hold, and the description's attach, terminal and
 * auto-remove settings into a ContainerContext.
 */
#include "execution/containers/create.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/debug.h"
#include "base/log.h"
#include "config/uuid.h"
#include "engine/api.h"
#include "execution/containers/container_work_dir.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::ContainerDesc;

std::string format_env_pair(std::string_view name, std::string_view value) {
  return fmt::format("{}={}", name, value);
}

void CreateOptions::debug_fmt(base::DebugFormatter& f) const {
  // Only the name is a real field; platform is always shown as "None".
  f.debug_struct("CreateContainerOptions").field("name", name).field("platform", "None").finish();
}

std::string default_container_name(std::uint64_t bucket_id) {
  return fmt::format("vorncompute-{}-{}", config::uuid::instance_id(), bucket_id);
}

namespace {

AttachFlags attach_flags_of(const ContainerDesc& desc) {
  return AttachFlags{desc.attach_stdin, desc.attach_stdout, desc.attach_stderr, desc.stdin_once};
}

}  // namespace

std::pair<CreateOptions, ContainerConfig> create_request(const ContainerDesc& desc,
                                                         std::string_view node_name,
                                                         std::uint64_t bucket_id) {
  // A description without a name gets the default one; for example, bucket 7 gives
  // "vorncompute-<instance id>-7".
  CreateOptions options{desc.name ? *desc.name : default_container_name(bucket_id)};
  ContainerConfig config;
  config.image = desc.image;
  config.user = desc.user;
  config.attach_stdin = desc.attach_stdin;
  config.attach_stdout = desc.attach_stdout;
  config.attach_stderr = desc.attach_stderr;
  config.tty = desc.tty;
  config.open_stdin = desc.open_stdin;
  config.stdin_once = desc.stdin_once;
  // VORN_NODE_NAME goes first in the list, so a description entry with the same name comes after
  // it.
  config.env.push_back(format_env_pair("VORN_NODE_NAME", node_name));
  for (const auto& [name, value] : desc.env) config.env.push_back(format_env_pair(name, value));
  config.cmd = desc.command;
  // flag_text gives the "true"/"false" text that container_context later compares with "true" to
  // restore auto_remove.
  config.labels = {{"vorncompute", "true"}, {"auto_remove", engine::flag_text(desc.rm)}};
  for (auto& label : attach_flags_of(desc).labels()) {
    config.labels.push_back(std::move(label));
  }
  config.network_mode = desc.host_config.network_mode;
  config.privileged = desc.host_config.privileged;
  for (const auto& [host, publish] : desc.ports) {
    // Bindings are keyed "port/<protocol text>", for example "80/" plus the protocol. A second
    // port entry with the same key replaces the earlier binding instead of adding to it.
    std::string key = fmt::format("{}/{}", publish.port, port_protocol_text(publish.protocol));
    std::vector<PortBinding> binding{PortBinding{host.ip, std::to_string(host.port)}};
    auto same = std::find_if(config.port_bindings.begin(), config.port_bindings.end(),
                             [&](const auto& entry) { return entry.first == key; });
    if (same != config.port_bindings.end()) {
      same->second = std::move(binding);
    } else {
      config.port_bindings.emplace_back(std::move(key), std::move(binding));
    }
  }
  config.device_requests = engine::gpu_device_requests(desc.runtime);
  return {std::move(options), std::move(config)};
}

asio::awaitable<base::Result<ContainerContext, ProviderError>> create_container(
    ContainerDesc desc, std::string node_name, std::uint64_t bucket_id,
    const ExecutionSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  auto [options, config] = create_request(desc, node_name, bucket_id);
  VORN_TRACE(kContainerLog, "Creating container with options:\n{:#?}\n{:#?}", options, config);

  engine::Query query = {{"name", options.name}};
  auto created = co_await engine::create_container(*docker, std::move(query), config.to_json());
  if (!created) co_return ProviderError(created.error());
  std::string container = std::move(created->id);
  WorkDirHold hold;
  // The working directory is named after the engine's returned id, not after the requested name.
  auto work_dir = co_await create_container_work_dir(container, settings, &hold);
  if (!work_dir) co_return ProviderError(work_dir.error());
  ContainerContext context{std::move(*docker), container, std::move(*work_dir), {}};
  context.work_dir_hold = std::move(hold);
  context.id = std::move(container);
  context.name = options.name;
  context.attach = attach_flags_of(desc);
  context.tty = desc.tty;
  context.auto_remove = desc.rm;
  // never_started tells the output forwarding that this container has not run before, so it knows
  // when to read output again from the log.
  context.never_started = true;
  co_return context;
}

}  // namespace provider::execution
