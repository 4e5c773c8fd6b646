/*
 * Carries an I/O failure as a std::error_code together with optional context text, or as a
 * free-form message created by `other`. When a message is present, it takes the place of the
 * code's text everywhere the error is shown.
 */
#include "base/io_error.h"

#include "base/debug.h"
#include "base/result.h"

namespace base {

IoError::IoError(std::error_code code, std::string context)
    : code_(code), context_(std::move(context)) {}

IoError IoError::from_errno(int error_number, std::string context) {
  return IoError(std::error_code(error_number, std::system_category()), std::move(context));
}

IoError IoError::other(std::string message) {
  IoError e;
  e.code_ = std::make_error_code(std::errc::io_error);
  e.message_ = std::move(message);
  return e;
}

bool IoError::is_not_found() const {
  // An error built by `other` never counts as not-found, because its message is set.
  return message_.empty() && code_ == std::errc::no_such_file_or_directory;
}

std::string IoError::display() const { return message_.empty() ? code_.message() : message_; }

void IoError::debug_fmt(DebugFormatter& f) const {
  auto s = f.debug_struct("IoError");
  // The numeric code is left out when a message stands in for it.
  if (message_.empty()) s.field("code", code_.value());
  s.field("message", display());
  if (!context_.empty()) s.field("context", context_);
  s.finish();
}

void throw_exception_from_error(const IoError& e, const boost::source_location&) {
  // The source location is ignored; only the display text is carried.
  throw ResultError(e.display());
}

}  // namespace base
