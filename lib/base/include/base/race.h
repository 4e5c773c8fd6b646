// Two operations side by side: the first to end wins, and the other is cancelled and
// waited for.
//
//   auto first = co_await base::race(send_request(), stop.wait_quietly());
//   if (first == 1) ...  // the stop came first; the request was cancelled
//
// A side is either an operation (`awaitable<void>`) or a quiet wait (`awaitable<WaitEnd>`:
// a sleep, an event or a stop wait that ends with WaitEnd::Cancelled when it is cancelled
// instead of throwing). The loser of most races is such a wait: cancelled every time the
// other side ends first, several times a second in an idle agent, and an exception
// unwound through its frames each time would cost more than all the rest of the race.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace base {

// How a quiet wait ended: it ran its course (Done), or it was cancelled through the
// awaiting coroutine's cancellation slot (Cancelled) and returned without throwing.
enum class WaitEnd { Done, Cancelled };

namespace detail {
boost::asio::awaitable<WaitEnd> as_side(boost::asio::awaitable<void> op);
inline boost::asio::awaitable<WaitEnd> as_side(boost::asio::awaitable<WaitEnd> wait) {
  return wait;
}
boost::asio::awaitable<std::size_t> race_sides(boost::asio::awaitable<WaitEnd> a,
                                               boost::asio::awaitable<WaitEnd> b);
}  // namespace detail

// Runs `a` and `b` on the awaiting coroutine's executor; 0 when `a` ended first, 1 when
// `b` did. The other side is cancelled and waited for; what it ends with (a value, an
// exception, a WaitEnd) is dropped. The winner's exception propagates, so does an
// operation's failure that ends the race early.
//
// Cancelled from outside, both sides are cancelled and the first to end decides, as if
// it had won: its exception propagates, an operation that turned its cancellation into a
// value gives its index, and a quiet wait that ended Cancelled throws
// boost::system::system_error(operation_aborted), as a throwing wait would have.
template <class A, class B>
  requires((std::is_void_v<A> || std::is_same_v<A, WaitEnd>) &&
           (std::is_void_v<B> || std::is_same_v<B, WaitEnd>))
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  return detail::race_sides(detail::as_side(std::move(a)), detail::as_side(std::move(b)));
}

}  // namespace base
