// The session state machine: one step per state, each returning the next state with
// the instant it is due (read at the step's end), or a ProviderError.
//
//   Validate --no update--> Connect --> [UpdateCapabilities] --> Run --> Validate ...
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "provider/error.h"
#include "provider/worker/session.h"
#include "provider/worker/worker.h"

namespace provider::worker {

using StepResult = base::Result<NextState, ProviderError>;

// Delays between steps, counted from the end of the step that chose them.
inline constexpr std::chrono::seconds kUpdateRequiredDelay{5};
inline constexpr std::chrono::seconds kInactiveDelay{1};
inline constexpr std::chrono::milliseconds kIdleDelay{200};
// A capability report older than this is made again at the next Connect.
inline constexpr std::chrono::seconds kCapabilitiesMaxAge{300};

// Performs exactly the step of the state's case. A step cut off by a stop (its request
// cancelled once the stop grace ran out) ends with success, keeping its client in the
// state it returns, so that the dispatcher can bring the node offline.
boost::asio::awaitable<StepResult> step_state(const LastRunTable& last_run, WorkerState state,
                                              SharedWorker worker);

// The state, due at the clock read now (plus `delay`).
NextState next_state_now(WorkerState state, const base::Clock& clock);
NextState next_state_after(WorkerState state, base::Clock::Duration delay,
                           const base::Clock& clock);

// How long ago a step of `kind` last began (zero if the clock reads earlier); the
// largest duration when none has.
base::Clock::Duration time_since_last_run(const LastRunTable& last_run, StateKind kind,
                                          const base::Clock& clock);

// Whether Connect goes on to UpdateCapabilities: when the last capability step failed
// or none has succeeded yet, or when more than 300 s passed since the last one began.
bool capabilities_due(const LastRunTable& last_run, const base::Clock& clock);

boost::asio::awaitable<StepResult> validate_step(std::optional<WorkerClient> client,
                                                 SharedWorker worker);
boost::asio::awaitable<StepResult> connect_step(WorkerClient client, const LastRunTable& last_run,
                                                SharedWorker worker);
boost::asio::awaitable<StepResult> run_step(NodeClient client, SharedWorker worker);

// Whether the node may work now: `enabled` and the schedule (store locked first, the
// record inside it only to read `enabled`), with the changed files reloaded as far as
// that waits for nothing (ConfigStore::reload_without_waiting). Never fails.
boost::asio::awaitable<bool> is_active(SharedWorker worker);

}  // namespace provider::worker
