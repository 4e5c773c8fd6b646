// The edge of the self-update library: what a step throws (an allocation failing, say)
// becomes its error, so that the headless loop gets an UpdateError to report and stop
// with, never an unwinding that nothing above it catches.
#pragma once

#include <exception>
#include <utility>

#include "base/io_error.h"
#include "base/result.h"
#include "base/walled.h"
#include "self_update/error.h"

namespace self_update {

// `step()`'s result, or a general I/O error with the text of what it threw.
template <class T, class Step>
base::Result<T, UpdateError> at_edge(Step&& step) {
  std::exception_ptr failure;
  auto result =
      base::walled(failure, base::Result<T, UpdateError>(UpdateError()), std::forward<Step>(step));
  if (failure) return UpdateError(base::IoError::other(base::exception_text(failure)));
  return result;
}

}  // namespace self_update
