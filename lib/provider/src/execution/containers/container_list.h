// The engine's containers as a job's listing gives them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "base/result.h"
#include "engine/client.h"
#include "engine/replies.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/messages/result.h"

namespace provider::execution {

// One entry of the engine's list reply; missing fields read as empty (0 for Created).
vornlib::messages::ContainerSummary to_container_summary(const engine::ListedContainer& entry);

// GET /containers/json (all as given, no size, no limit, no filters) on a client of its
// own, mapped in the engine's order.
boost::asio::awaitable<
    base::Result<std::vector<vornlib::messages::ContainerSummary>, ProviderError>>
list_containers(bool all, const ExecutionSettings& settings = {});

// GET /containers/json with `query` on `docker`, read: a reply that is no JSON array is a
// DockerApiError (Decode).
boost::asio::awaitable<base::Result<engine::ContainerList, ProviderError>> list_reply(
    engine::Client& docker, engine::Query query);

}  // namespace provider::execution
