// Container creation: one create request built from a job's ContainerDesc (its
// environment, the labels, its name, port bindings and GPU device requests), then the new
// container's working directory. The labels: "vorncompute" = "true" (what the clean-up
// selects by), "auto_remove", and the attach settings and "close stdin once" of the
// description (container.h), "true" or "false" each.
//
//   auto context = co_await create_container(std::move(desc), task.node_name, task.bucket_id);
//   if (context) id = context->container;
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/request_bodies.h"
#include "execution/containers/container_context.h"
#include "provider/error.h"
#include "vornlib/messages/container.h"

namespace base {
class DebugFormatter;
}

namespace provider::execution {

// "name=value", nothing escaped.
std::string format_env_pair(std::string_view name, std::string_view value);

// The create request's query.
struct CreateOptions {
  std::string name;
  void debug_fmt(base::DebugFormatter& f) const;
};

// The create request's body (engine/request_bodies.h).
using engine::ContainerConfig;
using engine::PortBinding;

// The name used without one in the description: "vorncompute-{instance id}-{bucket id}".
std::string default_container_name(std::uint64_t bucket_id);

// The request's name and body for a description.
std::pair<CreateOptions, ContainerConfig> create_request(
    const vornlib::messages::ContainerDesc& desc, std::string_view node_name,
    std::uint64_t bucket_id);

// Creates the container (not started) and its working directory; the context carries the
// new id, the description's attach flags, terminal and "close stdin once" settings, and
// `rm` as auto_remove. A refused create is DockerApiError; a directory that cannot be made
// StdIoError, with the container left created.
boost::asio::awaitable<base::Result<ContainerContext, ProviderError>> create_container(
    vornlib::messages::ContainerDesc desc, std::string node_name, std::uint64_t bucket_id,
    const ExecutionSettings& settings = {});

}  // namespace provider::execution
