// Why joining a task gave no value: the task was cancelled, or it threw.
#pragma once

#include <boost/assert/source_location.hpp>

#include <optional>
#include <string>

#include "base/debug.h"

namespace base {

class JoinError {
 public:
  // Cancelled; results need a default error.
  JoinError() = default;
  // The task was cancelled (aborted, or its frame destroyed when its run time shut down)
  // before it produced a value.
  static JoinError cancelled() { return JoinError(true, std::nullopt); }
  // The task ended by throwing; `message` is the exception's text when it had one.
  static JoinError panicked(std::optional<std::string> message) {
    return JoinError(false, std::move(message));
  }

  bool is_cancelled() const { return cancelled_; }
  bool is_panic() const { return !cancelled_; }
  const std::optional<std::string>& panic_message() const { return message_; }

  // "task was cancelled", "task panicked with message " + the quoted message, or
  // "task panicked" for an exception without a text.
  std::string display() const;
  // JoinError::Cancelled, JoinError::Panic("…") or JoinError::Panic.
  void debug_fmt(DebugFormatter& f) const;

  bool operator==(const JoinError&) const = default;

 private:
  JoinError(bool cancelled, std::optional<std::string> message)
      : cancelled_(cancelled), message_(std::move(message)) {}
  bool cancelled_ = true;
  std::optional<std::string> message_;
};

// `.value()` on a failed join result throws base::ResultError with the display text.
[[noreturn]] void throw_exception_from_error(const JoinError& error,
                                             const boost::source_location& location);

}  // namespace base
