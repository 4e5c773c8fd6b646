// The worker's main loop: steps the session state machine when the next step is due,
// waits for that instant in one wait that a stop ends at once, logs a failed step once
// and starts over from Validate 5 s later, and at stop brings the node offline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "base/clock.h"
#include "provider/worker/session.h"
#include "provider/worker/worker.h"

namespace provider::worker {

inline constexpr std::chrono::seconds kRestartDelay{5};

struct Dispatcher {
  SharedWorker worker;
  LastRunTable last_run;
  WorkerState state = Validate{};
  base::Clock::SteadyTime next_run;
};

// A dispatcher for `worker` in Validate with no client, a step due now.
Dispatcher make_dispatcher(SharedWorker worker);

// Loops until `running` is false, then ends the session (stop_state).
boost::asio::awaitable<void> run_dispatcher(Dispatcher& dispatcher);

// Ends the session the state holds: a node is brought offline (bounded by what is left
// of the stop bound), a bare client released, nothing else. Never fails.
boost::asio::awaitable<void> stop_state(WorkerState state, const SharedWorker& worker);

// The status a failed step leaves: ServerUnreachable for a transport error, Unauthorized
// for the server's 401, else none (unchanged).
std::optional<WorkerStatus> status_after_failure(const ProviderError& error);

}  // namespace provider::worker
