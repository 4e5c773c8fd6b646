// Delivery of a request that must reach the server although the network or the server
// fails for a while: the request is tried again, with waits that double from a first one
// up to a cap, until it succeeds, a try again could not mend it, or the time runs out.
//
//   auto sent = co_await vornlib::deliver(
//       [&] { return vornlib::submit_command_result(session, node, id, outcome); },
//       vornlib::Resend::Always, settings);
//
// What is tried again: a request that never went out whole (no connection, a reset in
// its body), a request refused with a 5xx status, and, only when it has the same effect
// however often it arrives, a request that went out whole and got no answer. A 4xx
// status or any other error ends the delivery at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/result.h"
#include "base/stop.h"
#include "vornlib/error.h"

namespace vornlib {

// Whether a request may go out again after it went out whole and got no answer.
enum class Resend {
  // It has one effect however often it arrives (a PUT of one fixed body).
  Always,
  // It appends or marks (a bucket piece, an end mark): the server may have acted on it.
  OnlyIfUnsent,
};

struct DeliverySettings {
  // Every wait; null: the real clock. Must outlive the delivery.
  base::Clock* clock = nullptr;
  // The wait after the first failure; each further one doubles, up to `max_delay`.
  base::Clock::Duration first_delay = std::chrono::seconds(1);
  base::Clock::Duration max_delay = std::chrono::seconds(30);
  // No try begins later than this after the first one began.
  base::Clock::Duration give_up_after = std::chrono::minutes(15);
  // The agent's stop; null: never stopped. Must outlive the delivery. A wait that the
  // stop's request cuts short is followed by one last try, whose outcome is the
  // delivery's.
  base::StopSignal* stop = nullptr;
  // Told of every failure that is tried again, before the wait.
  std::function<void(const VornLibError&, base::Clock::Duration wait)> on_retry;
};

// Whether a failed try of a request that resends as `resend` is worth another one.
bool worth_retrying(const VornLibError& error, Resend resend);

using Attempt = std::function<boost::asio::awaitable<base::Result<void, VornLibError>>()>;

// Runs `attempt` until it succeeds or the delivery ends; the last try's error otherwise.
boost::asio::awaitable<base::Result<void, VornLibError>> deliver(Attempt attempt, Resend resend,
                                                                 DeliverySettings settings);

}  // namespace vornlib
