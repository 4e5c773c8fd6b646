// Pieces of the state machine that need no server: the last-run measure, when
// capabilities are due, and the status a failed step leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "provider/worker/state.h"
#include "worker/dispatcher.h"

namespace {

using namespace std::chrono_literals;
using provider::worker::LastRunTable;
using provider::worker::StateKind;
using provider::worker::WorkerStatus;

// With no entry for the state the result is `Duration::max`. An entry 3 s in the past gives 3 s,
// and an entry in the future is clamped to zero rather than going negative.
TEST(StateTest, TimeSinceLastRun) {
  base::VirtualClock clock;
  LastRunTable table;
  EXPECT_EQ(provider::worker::time_since_last_run(table, StateKind::Run, clock),
            base::Clock::Duration::max());
  table.began[StateKind::Run] = clock.now() - 3s;
  table.began[StateKind::Connect] = clock.now() + 1s;
  EXPECT_EQ(provider::worker::time_since_last_run(table, StateKind::Run, clock), 3s);
  EXPECT_EQ(provider::worker::time_since_last_run(table, StateKind::Connect, clock),
            base::Clock::Duration::zero());
}

// Capabilities are due when they never ran, when the last report was not accepted, or when more
// than 300 s have passed since the last start. Exactly 300 s is not yet due, but 1 ns more is.
TEST(StateTest, CapabilitiesDue) {
  struct Case {
    const char* name;
    std::optional<base::Clock::Duration> ago;
    bool reported;
    bool due;
  };
  const Case cases[] = {
      {"never", std::nullopt, false, true},     {"just now, reported", 0s, true, false},
      {"exactly 300 s ago", 300s, true, false}, {"300 s and 1 ns ago", 300s + 1ns, true, true},
      {"last one failed", 1s, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    LastRunTable table;
    table.capabilities_reported = c.reported;
    if (c.ago) table.began[StateKind::UpdateCapabilities] = clock.now() - *c.ago;
    EXPECT_EQ(provider::worker::capabilities_due(table, clock), c.due);
  }
}

// Only an HTTP failure (ServerUnreachable) and a server 401 (Unauthorized) change the worker
// status. Other server codes, not-implemented errors and logic errors give nullopt, which leaves
// the status as it was.
TEST(StateTest, StatusAfterFailure) {
  using provider::ProviderError;
  auto server = [](std::uint16_t code) {
    return ProviderError(vornlib::VornLibError(vornlib::ServerError{"m", code, "u"}));
  };
  EXPECT_EQ(provider::worker::status_after_failure(
                ProviderError(vornlib::VornLibError(vornlib::HttpError{}))),
            WorkerStatus::ServerUnreachable);
  EXPECT_EQ(provider::worker::status_after_failure(server(401)), WorkerStatus::Unauthorized);
  for (std::uint16_t code : {403, 404, 500}) {
    EXPECT_EQ(provider::worker::status_after_failure(server(code)), std::nullopt);
  }
  EXPECT_EQ(provider::worker::status_after_failure(ProviderError::not_implemented_error("x")),
            std::nullopt);
  EXPECT_EQ(provider::worker::status_after_failure(
                ProviderError(vornlib::VornLibError::logic_error("x"))),
            std::nullopt);
}

}  // namespace
