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

// Runs `attempt` until it succeeds or fails otherwise than by `engine_unreachable`, with
// the waits of `settings` between; the last failure once no try may begin any more.
template <class T>
boost::asio::awaitable<base::Result<T, engine::EngineError>> retrying_engine(
    std::function<boost::asio::awaitable<base::Result<T, engine::EngineError>>()> attempt,
    const StreamSettings& settings) {
  base::Clock& clock = settings.clock_in_use();
  const auto give_up = clock.now() + settings.give_up_after;
  auto wait = settings.first_retry;
  while (true) {
    auto tried = attempt();
    auto got = co_await std::move(tried);
    if (got || !engine_unreachable(got.error()) || clock.now() + wait > give_up) {
      co_return got;
    }
    auto pause = clock.sleep_for(wait);
    co_await std::move(pause);
    wait = std::min(wait * 2, settings.max_retry);
  }
}

}  // namespace provider::execution
