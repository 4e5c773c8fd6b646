// An operating-system input/output error, as file and stream operations report it.
#pragma once

#include <boost/assert/source_location.hpp>

#include <string>
#include <system_error>

namespace base {

class DebugFormatter;

class IoError {
 public:
  // An unspecified I/O error (EIO). (Results need a default error.)
  IoError() : code_(std::make_error_code(std::errc::io_error)) {}

  // An error the operating system reported; `context` says what was being done (a path,
  // an operation) and shows in the debug form only, so the display form stays the
  // system's own message.
  explicit IoError(std::error_code code, std::string context = {});

  // The error for an errno value.
  static IoError from_errno(int error_number, std::string context = {});

  // An I/O failure that has no error number of its own (a lost background job, say):
  // the display form is `message`.
  static IoError other(std::string message);

  const std::error_code& code() const { return code_; }
  const std::string& context() const { return context_; }

  // True when the error says that the path does not exist.
  bool is_not_found() const;

  // The operating system's message for the error ("No such file or directory"), or the
  // message of an `other` error.
  std::string display() const;

  // `IoError { code: 2, message: "No such file or directory", context: "…" }`; the
  // context only when there is one, no code for an `other` error.
  void debug_fmt(DebugFormatter& f) const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  std::error_code code_;
  std::string context_;
  std::string message_;  // set for `other` errors only
};

[[noreturn]] void throw_exception_from_error(const IoError& e, const boost::source_location& loc);

}  // namespace base
