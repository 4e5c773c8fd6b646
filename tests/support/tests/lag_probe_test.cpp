// The lag probes' comparison: the worker's thread against an idle one at the same moments.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "test_support/lag_probe.h"

namespace {

using namespace std::chrono_literals;
using test_support::LagSample;

// Firings every 10 ms from `start` for `count` firings, each on time, but those due in
// [held_from, held_to) come at held_to, as when the thread is held meanwhile.
std::vector<LagSample> firings(std::chrono::steady_clock::time_point start, int count,
                               std::chrono::steady_clock::time_point held_from,
                               std::chrono::steady_clock::time_point held_to) {
  std::vector<LagSample> out;
  auto due = start;
  for (int i = 0; i < count; ++i) {
    const auto fired = due >= held_from && due < held_to ? held_to : due;
    out.push_back({due, fired, fired - due});
    due = fired + 10ms;
  }
  return out;
}

TEST(LagBeyond, ComparesTheTwoThreadsAtTheSameMoments) {
  const auto t = std::chrono::steady_clock::now();
  const auto never = t - 1h;
  struct Case {
    const char* what;
    std::vector<LagSample> probe, control;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"neither held", firings(t, 500, never, never), firings(t, 500, never, never), 0ms},
      {"the probe's thread held alone", firings(t, 500, t + 1s, t + 1500ms),
       firings(t + 3ms, 500, never, never), 500ms},
      // A spike on the idle thread at another moment hides nothing: the two maxima alike
      // would cancel out.
      {"the probe held, the control at another moment", firings(t, 500, t + 1s, t + 1500ms),
       firings(t + 3ms, 500, t + 3s, t + 3600ms), 500ms},
      {"both held at once", firings(t, 500, t + 1s, t + 1500ms),
       firings(t + 3ms, 500, t + 1s, t + 1500ms), 3ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto beyond = test_support::lag_beyond(c.probe, c.control);
    EXPECT_GE(beyond, c.want);
    EXPECT_LE(beyond, c.want + 10ms);
  }
}

}  // namespace
