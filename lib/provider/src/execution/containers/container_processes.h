// The processes of a container as the engine lists them from the host's side: what tells
// whether a process still runs in it, an exec's or the container's own after its stream
// ended.
//
//   auto ids = co_await container_processes(docker, container, settings.streams);
//   if (ids && std::find(ids->begin(), ids->end(), pid) != ids->end()) ...  // it runs
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/client.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// The host's numbers of the processes of `container` (engine::container_process_ids),
// each request asked again while the engine cannot be reached (engine_retry.h). Where the
// engine gives no list (it refuses one, as the Docker Engine does for a stopped container,
// or lists no process, as Podman does for one), the container's state tells: none runs in
// a container that has stopped or is gone (an empty list). While its state shows it
// running, no list is no answer, for no running container is without its first process
// (Podman lists none for a moment while processes come and go, and the engines show a
// stop a moment after the processes have gone; a refusal for another reason tells
// nothing of them): the list is asked again after waits doubling from `first_retry` up
// to `max_retry`. Fails (DockerApiError) when the engine gives no list of a running
// container until `give_up_after` has passed, or gives a list or a state that cannot be
// read.
boost::asio::awaitable<base::Result<std::vector<std::int64_t>, ProviderError>> container_processes(
    engine::Client& docker, const std::string& container, const StreamSettings& settings);

}  // namespace provider::execution
