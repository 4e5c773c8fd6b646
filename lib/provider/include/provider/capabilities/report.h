// The worker's UpdateCapabilities step: the node's capability report (whether the
// Docker Engine answers, with the GPU test's result, and the machine facts) sent when it
// changed, then the clean-up of finished job containers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "base/clock.h"
#include "base/result.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "provider/worker/session.h"
#include "provider/worker/state.h"

namespace provider::capabilities {

// The clean-up of finished job containers run after a report with Docker in it.
using CleanupFinishedContainers =
    std::function<boost::asio::awaitable<base::Result<void, ProviderError>>(
        const execution::ExecutionSettings&, const base::Clock&)>;

// The body of the UpdateCapabilities state. Locks the record only to copy the machine
// facts; nothing is locked across the Docker check, the GPU test, the server request or
// the clean-up. Returns Run with the client, due now; or fails (the report's request or
// the clean-up), dropping the client. A stop that cuts the step off returns Run with the
// client, so that it is brought offline.
boost::asio::awaitable<worker::StepResult> update_capabilities_step(
    worker::NodeClient client, worker::SharedWorker worker, execution::ExecutionSettings settings,
    CleanupFinishedContainers cleanup);

}  // namespace provider::capabilities
