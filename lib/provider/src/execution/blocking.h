// Blocking file-system work off the run time's threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <utility>

#include "base/blocking_job.h"
#include "base/io_error.h"
#include "base/result.h"

namespace provider::execution {

// Runs `job` (returning Result<T, IoError>) on the blocking pool and resumes the caller
// on its own executor. A job that throws counts as a general I/O error. The job must own
// what it touches (base/blocking_job.h): a stop may shut the run time down while it runs.
template <class T, class Job>
boost::asio::awaitable<base::Result<T, base::IoError>> run_blocking(Job job) {
  try {
    auto on_pool = base::run_on_pool(base::blocking_pool(), std::move(job));
    base::Result<T, base::IoError> done = co_await std::move(on_pool);
    co_return done;
  } catch (const std::exception& e) {
    co_return base::IoError::other(e.what());
  }
}

}  // namespace provider::execution
