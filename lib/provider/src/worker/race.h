// Two operations side by side: the first to end wins and the other is cancelled (and
// waited for).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "base/race.h"

namespace provider::worker::detail {

// 0 when `a` ended first, 1 when `b` did; base::race.
inline boost::asio::awaitable<std::size_t> race(boost::asio::awaitable<void> a,
                                                boost::asio::awaitable<void> b) {
  return base::race(std::move(a), std::move(b));
}

}  // namespace provider::worker::detail
