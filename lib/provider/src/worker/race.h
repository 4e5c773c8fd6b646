// Two operations side by side: the first to end wins and the other is cancelled (and
// waited for).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace provider::worker::detail {

// 0 when `a` ended first, 1 when `b` did. The winner's exception propagates; the
// loser's (its cancellation) is dropped.
boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> a,
                                         boost::asio::awaitable<void> b);

}  // namespace provider::worker::detail
