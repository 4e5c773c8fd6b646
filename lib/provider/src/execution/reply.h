// The next piece of "#stdin" unless the process it feeds has ended first. (The engine's
// replies are read by engine/replies.h.)
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/result.h"
#include "base/task.h"
#include "vornlib/buckets.h"

namespace provider::execution {

using StdinPiece = base::Result<std::optional<std::string>, vornlib::HttpError>;

// The next piece of `stdin_stream`, or none when `ended` (the watcher of the process the
// input feeds) finishes first; the read is then abandoned.
boost::asio::awaitable<std::optional<StdinPiece>> next_unless_ended(
    vornlib::TaskStream& stdin_stream, base::JoinHandle<void>& ended);

// A spawned watcher must not outlive the forwarding that started it.
struct AbortOnExit {
  base::JoinHandle<void>& handle;
  ~AbortOnExit() { handle.abort(); }
};

}  // namespace provider::execution
