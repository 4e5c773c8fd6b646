// The Docker command executor: carries out one DockerCommand on the local Docker Engine
// and gives the result case of the same name, or the ProviderError that ended it. Each
// arm logs one INFO line, makes its own engine client (directly or through a container
// context) and releases it when it returns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "provider/worker/services.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/result.h"

namespace provider::execution {

// Reads `task`'s session, bucket_id and node_name.
boost::asio::awaitable<base::Result<vornlib::messages::DockerCommandResult, ProviderError>>
execute_docker_command(vornlib::messages::DockerCommand command, const worker::CommandTask& task,
                       const ExecutionSettings& settings = {});

}  // namespace provider::execution
