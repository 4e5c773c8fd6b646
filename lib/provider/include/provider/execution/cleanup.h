// The clean-up of the node's finished containers: every exited container labelled
// "vorncompute" whose finish lies more than 60 s in the past (on the given clock) is
// removed; a container that cannot be inspected or removed is logged and skipped.
//
//   auto cleaned = co_await cleanup_finished_containers();
//   if (!cleaned) ... the listing failed ...
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// Lists the exited, labelled containers on a client of its own and removes those that
// finished more than 60 s before `clock.wall_now()`; exactly 60 s stays.
boost::asio::awaitable<base::Result<void, ProviderError>> cleanup_finished_containers(
    const ExecutionSettings& settings = {}, const base::Clock& clock = base::real_clock());

}  // namespace provider::execution
