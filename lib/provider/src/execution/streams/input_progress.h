#pragma once

#include <atomic>

namespace provider::execution {

// How far a container's input has got, as its forwarder tells the output's:
// `written_whole` once "#stdin" has ended and all of it was written (and the input
// half-closed where that is done). A forwarding that ended otherwise (the container
// stopped first, "#stdin" broke off, a write failed) never sets it.
struct InputProgress {
  std::atomic<bool> written_whole{false};
};

}  // namespace provider::execution
