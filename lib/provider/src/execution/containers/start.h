// Starting a container with its streams attached to the job, waiting for its exit and
// cleaning up after it.
//
//   attach_streams(context, bucket)            // forwarding tasks into context.stream_tasks
//   start_container(context)                   // POST /containers/{id}/start
//   wait_for_exit(context)                     // the tasks' ends first, then the exit code
//   cleanup_container(context)                 // working directory; the container if labelled
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "base/result.h"
#include "execution/containers/container_context.h"
#include "execution/job_bucket.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// Attaches to the container (stdin, stdout and stderr as its context says, stream=true)
// and starts the forwarding tasks; when none of the three is attached, nothing is sent
// (an engine may refuse such an attach) and no task started. Before the start, a wait with
// the condition "next-exit" is registered (context.stop_watch): it ends exactly when the
// container that is about to start stops, which tells the forwarders an input that no
// longer can be written, and an output stream cut short from its end (container_output.h:
// forward_container_output, which reads the output again from the container's log when
// the container has never run before). The tasks deliver to `bucket` (each with a copy of
// it) and wait as `streams` says. Failures: DockerApiError.
boost::asio::awaitable<base::Result<void, ProviderError>> attach_streams(
    ContainerContext& context, const JobBucket& bucket, const StreamSettings& streams = {});

// POST /containers/{id}/start, and the stop watch told that the start has gone out
// (DockerApiError).
boost::asio::awaitable<base::Result<void, ProviderError>> start_container(
    ContainerContext& context);

// Waits for the forwarding tasks to end, then for the container (the engine's default
// condition), and reads the exit code from the last wait reply. Logs ERROR "Error from
// wait: {}" for a code above 0. No reply, or an error reply whose code is 0 or less (or
// that has no message), is DockerApiContainerWaitExitError; a reply without an integer
// "StatusCode" is DockerApiError. A forwarding task that failed fails the command, once
// the container has stopped, with the first task's failure (ForwardingTasks: the input's
// before the output's).
boost::asio::awaitable<base::Result<std::int64_t, ProviderError>> wait_for_exit(
    ContainerContext& context);

// Removes the working directory (a missing one is StdIoError, and then nothing more is
// done), then, for a container labelled "auto_remove", the container (DockerApiError).
boost::asio::awaitable<base::Result<void, ProviderError>> cleanup_container(
    ContainerContext& context);

}  // namespace provider::execution
