#include "base/race.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace base::detail {

namespace asio = boost::asio;

asio::awaitable<WaitEnd> as_side(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return WaitEnd::Done;
}

asio::awaitable<std::size_t> race_sides(asio::awaitable<WaitEnd> a, asio::awaitable<WaitEnd> b) {
  auto executor = co_await asio::this_coro::executor;
  // wait_for_one, not the `||` operator's wait_for_one_success: an operation that fails
  // must end the race too. The sides complete with an exception_ptr that stays empty
  // unless a side threw; a quiet loser throws nothing.
  auto [order, a_failure, a_end, b_failure, b_end] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(a), asio::deferred),
          asio::co_spawn(executor, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  const std::size_t first = order[0];
  const std::exception_ptr& failure = first == 0 ? a_failure : b_failure;
  if (failure) std::rethrow_exception(failure);
  // The winner can only have been cancelled when the whole race was.
  if ((first == 0 ? a_end : b_end) == WaitEnd::Cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return first;
}

}  // namespace base::detail
