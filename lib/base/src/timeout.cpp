#include "base/timeout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace base::detail {

namespace asio = boost::asio;

asio::awaitable<bool> race_deadline(Clock& clock, Clock::Duration limit, asio::awaitable<void> op) {
  auto executor = co_await asio::this_coro::executor;
  // wait_for_one, not the `||` operator's wait_for_one_success: an operation that fails
  // early must not sit out the whole time limit.
  auto [order, op_failure, sleep_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::deferred),
          asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (op_failure) std::rethrow_exception(op_failure);
    co_return true;
  }
  // The sleep only fails when the whole race was cancelled from outside.
  if (sleep_failure) std::rethrow_exception(sleep_failure);
  // The time ran out first. An operation may answer its cancellation with a value rather
  // than an exception; it still did not end in time.
  co_return false;
}

}  // namespace base::detail
