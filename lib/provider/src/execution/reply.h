// Reading the engine's replies and the job's input: numbers as signed 64-bit integers,
// the "Id" of a create reply, and the next piece of "#stdin" unless the process it feeds
// has ended first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "engine/error.h"
#include "json/value.h"
#include "vornlib/buckets.h"

namespace provider::execution {

// None for anything but an integer within range.
inline std::optional<std::int64_t> int64_of(const json::Value& value) {
  if (value.kind() == json::Value::Kind::Signed) return value.as_signed();
  if (value.kind() == json::Value::Kind::Unsigned &&
      value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.as_unsigned());
  }
  return std::nullopt;
}

// The "Id" text of a create reply's body; a Decode error naming `what` without one.
base::Result<std::string, engine::EngineError> id_of_reply(std::string_view body,
                                                           std::string_view what);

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
