/*
 * Renders a DirectoryError as user-facing text and as debug output, and throws it as a
 * base::ResultError holding that text when a result's error is thrown.
 */
#include "config/directory_error.h"

#include "base/debug.h"
#include "base/result.h"

namespace config {

std::string DirectoryError::display() const {
  return io_ ? io_->display() : "Could not find project directory";
}

void DirectoryError::debug_fmt(base::DebugFormatter& f) const {
  if (io_) {
    f.debug_tuple("StdIoError").field(*io_).finish();
  } else {
    f.write("ProjectDirError");
  }
}

void throw_exception_from_error(const DirectoryError& e, const boost::source_location&) {
  throw base::ResultError(e.display());
}

}  // namespace config
