// Reading the engine's replies: numbers as signed 64-bit integers, the "Id" of a create
// reply, the container wait's replies and the finish time of an inspected container.
// (The exec inspection, the process list and the pull's progress records
// are read by engine/replies.h.)
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "engine/error.h"
#include "json/value.h"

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

// One reply of a container wait: its integer "StatusCode" (a Decode error without one that
// fits 64 bits, or for a record that is not JSON) and, when "Error" is an object, that it
// has one and its "Message" text.
struct WaitReply {
  std::int64_t status_code = 0;
  bool has_error = false;
  std::optional<std::string> message;
  friend bool operator==(const WaitReply&, const WaitReply&) = default;
};
base::Result<WaitReply, engine::EngineError> read_wait_reply(std::string_view record);

// The text of an inspected container's State.FinishedAt, or which of the two is missing
// (or not an object, not a text).
enum class FinishMissing { State, FinishedAt };
std::variant<std::string, FinishMissing> finished_at_text(const json::Value& inspected);

}  // namespace provider::execution
