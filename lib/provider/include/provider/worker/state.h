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
// The success of a step done in place: the instant the state it left is due.
using StepDue = base::Result<base::Clock::SteadyTime, ProviderError>;

// Delays between steps, counted from the end of the step that chose them.
inline constexpr std::chrono::seconds kUpdateRequiredDelay{5};
inline constexpr std::chrono::seconds kInactiveDelay{1};
inline constexpr std::chrono::milliseconds kIdleDelay{200};
// A capability report older than this is made again at the next Connect.
inline constexpr std::chrono::seconds kCapabilitiesMaxAge{300};

// Performs exactly the step of the state's case, in place: the step borrows the state's
// client and leaves the next state where the state was, so that a client moves only when
// the state's case changes, not through every step. A step cut off by a stop (its request
// cancelled once the stop grace ran out) ends with success, its client kept in the state
// it leaves, so that the dispatcher can bring the node offline. A failed step leaves the
// state as it stands. `last_run`, `state` and `worker` outlive the step.
boost::asio::awaitable<StepDue> step_state(const LastRunTable& last_run, WorkerState& state,
                                           const SharedWorker& worker);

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

// The steps of step_state, each on its case `s` of `state`.
boost::asio::awaitable<StepDue> validate_step(Validate& s, WorkerState& state, SharedWorker worker);
boost::asio::awaitable<StepDue> connect_step(Connect& s, WorkerState& state,
                                             const LastRunTable& last_run, SharedWorker worker);
boost::asio::awaitable<StepDue> run_step(Run& s, WorkerState& state, SharedWorker worker);

// Whether the node may work now: `enabled` and the schedule (store locked first, the
// record inside it only to read `enabled`), with the changed files reloaded as far as
// that waits for nothing (ConfigStore::reload_without_waiting). Never fails.
boost::asio::awaitable<bool> is_active(SharedWorker worker);

}  // namespace provider::worker
