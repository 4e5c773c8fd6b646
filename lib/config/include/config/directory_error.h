// The error of the per-user directory lookups.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/io_error.h"

namespace base {
class DebugFormatter;
}

namespace config {

class DirectoryError {
 public:
  // Declared order; the value is the case's tag.
  enum class Kind : std::uint8_t {
    ProjectDirError,  // the user's per-user folders cannot be determined
    StdIoError,       // an I/O error, wrapped unchanged
  };

  // ProjectDirError. (Also the default error that results need.)
  DirectoryError() = default;
  static DirectoryError project_dir_error() { return DirectoryError(); }
  // StdIoError.
  DirectoryError(base::IoError e) : kind_(Kind::StdIoError), io_(std::move(e)) {}

  Kind kind() const { return kind_; }
  // The wrapped I/O error of StdIoError, else null.
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  // "Could not find project directory", or the I/O error's own text.
  std::string display() const;
  // "ProjectDirError", or "StdIoError(" + the I/O error's debug form + ")".
  void debug_fmt(base::DebugFormatter& f) const;

  friend bool operator==(const DirectoryError&, const DirectoryError&) = default;

 private:
  Kind kind_ = Kind::ProjectDirError;
  std::optional<base::IoError> io_;
};

[[noreturn]] void throw_exception_from_error(const DirectoryError& e,
                                             const boost::source_location& loc);

}  // namespace config
