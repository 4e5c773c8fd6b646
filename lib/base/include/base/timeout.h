// Time limits on awaited operations, measured on a Clock (Asio 1.81 has no cancel_after).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/race.h"

namespace base {

namespace detail {
// Whether `wait` (an operation as a side of a race, or a quiet wait) ends before `limit`.
boost::asio::awaitable<bool> race_deadline(Clock& clock, Clock::Duration limit,
                                           boost::asio::awaitable<WaitEnd> wait);

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` beside a sleep of `limit` on `clock`, and whichever ends first cancels the
// other (and waits for it to end). When `op` ends first its value comes back and its
// exception propagates; when the time runs out first the result is empty.
template <class T>
  requires(!std::is_void_v<T> && !std::is_same_v<T, WaitEnd>)
boost::asio::awaitable<std::optional<T>> with_timeout(Clock& clock, Clock::Duration limit,
                                                      boost::asio::awaitable<T> op) {
  std::optional<T> out;
  if (!co_await detail::race_deadline(clock, limit,
                                      detail::as_side(detail::store_into(std::move(op), out)))) {
    out.reset();
  }
  co_return out;
}

// The same for an operation without a value: true when it ended in time.
inline boost::asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration limit,
                                                 boost::asio::awaitable<void> op) {
  return detail::race_deadline(clock, limit, detail::as_side(std::move(op)));
}

// The same for a quiet wait (base/race.h): true when it ran its course in time. Cancelled
// from outside, it throws boost::system::system_error(operation_aborted), as a wait that
// throws would.
inline boost::asio::awaitable<bool> with_timeout(Clock& clock, Clock::Duration limit,
                                                 boost::asio::awaitable<WaitEnd> wait) {
  return detail::race_deadline(clock, limit, std::move(wait));
}

}  // namespace base
