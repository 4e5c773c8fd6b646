// Starting a container with its streams attached to the job, waiting for its exit and
// cleaning up after it.
//
//   attach_streams(context, session, bucket)   // forwarding tasks into context.stream_tasks
//   POST /containers/{id}/start
//   wait_for_exit(context)                     // the tasks' ends first, then the exit code
//   cleanup_container(context)                 // working directory; the container if labelled
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "base/result.h"
#include "execution/container.h"
#include "provider/error.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"

namespace provider::execution {

// Attaches to the container (stdin, stdout and stderr as its configuration attaches them,
// stream=true) and starts the forwarding tasks. When the input is attached, a wait with the
// condition "next-exit" is sent first and its reply's head awaited: the engine has then
// registered it, so it ends exactly when the container that is about to start stops, and
// the input task uses it as its "container stopped" watcher. The tasks deliver to the
// bucket as `delivery` says. Failures: DockerApiError.
boost::asio::awaitable<base::Result<void, ProviderError>> attach_streams(
    ContainerContext& context, const vornlib::ApiSession& session, std::uint64_t bucket_id,
    const vornlib::DeliverySettings& delivery);

// Waits for the forwarding tasks to end, then for the container (the engine's default
// condition), and reads the exit code from the last wait reply. Logs ERROR "Error from
// wait: {}" for a code above 0. No reply, or an error reply whose code is 0 or less (or
// that has no message), is DockerApiContainerWaitExitError; a reply without an integer
// "StatusCode" is DockerApiError. A forwarding task's failure is dropped unless it left a
// key of the job incomplete (`loses_job_data`): the first such failure is then the
// outcome, once the container has stopped.
boost::asio::awaitable<base::Result<std::int64_t, ProviderError>> wait_for_exit(
    ContainerContext& context);

// Removes the working directory (a missing one is StdIoError, and then nothing more is
// done), then, for a container labelled "auto_remove", the container (DockerApiError).
boost::asio::awaitable<base::Result<void, ProviderError>> cleanup_container(
    ContainerContext& context);

}  // namespace provider::execution
