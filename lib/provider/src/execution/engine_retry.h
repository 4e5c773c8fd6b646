// Engine requests asked again while the engine cannot be reached: an engine that restarts
// (with its containers kept running), or a connection through a proxy or tunnel that is
// lost for a while, is not the end of a container's output.
//
//   auto reply = co_await retrying_engine<engine::StreamResponse>(
//       [&] { return engine::container_logs(docker, container, query); }, settings.streams);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <functional>

#include "base/clock.h"
#include "base/result.h"
#include "engine/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// Whether a request that failed so never reached the engine or lost it on the way: worth
// asking again. An answer of the engine's own (a failure status) is not.
inline bool engine_unreachable(const engine::EngineError& error) {
  using Kind = engine::EngineError::Kind;
  return error.kind() == Kind::Connect || error.kind() == Kind::Timeout || error.kind() == Kind::Io;
}

// The waits between the tries of one request to the engine: doubling from `first_retry`
// up to `max_retry`, none of them ending later than `give_up_after` after the first try.
class RetryWaits {
 public:
  explicit RetryWaits(const StreamSettings& settings)
      : clock_(settings.clock_in_use()),
        give_up_(clock_.now() + settings.give_up_after),
        wait_(settings.first_retry),
        max_(settings.max_retry) {}

  // Whether no try may begin after the next wait.
  bool run_out() const { return clock_.now() + wait_ > give_up_; }
  // The next wait.
  boost::asio::awaitable<void> next() {
    auto pause = clock_.sleep_for(wait_);
    wait_ = std::min(wait_ * 2, max_);
    return pause;
  }

 private:
  base::Clock& clock_;
  base::Clock::SteadyTime give_up_;
  base::Clock::Duration wait_;
  base::Clock::Duration max_;
};

// Runs `attempt` until it succeeds or fails otherwise than by `engine_unreachable`, with
// the waits of `settings` between; the last failure once no try may begin any more.
template <class T>
boost::asio::awaitable<base::Result<T, engine::EngineError>> retrying_engine(
    std::function<boost::asio::awaitable<base::Result<T, engine::EngineError>>()> attempt,
    const StreamSettings& settings) {
  RetryWaits waits(settings);
  while (true) {
    auto tried = attempt();
    auto got = co_await std::move(tried);
    if (got || !engine_unreachable(got.error()) || waits.run_out()) co_return got;
    auto pause = waits.next();
    co_await std::move(pause);
  }
}

}  // namespace provider::execution
