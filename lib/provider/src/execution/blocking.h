// Blocking file-system work off the run time's threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

#include "base/io_error.h"
#include "base/result.h"

namespace provider::execution {

// The pool blocking jobs run on; made on first use, for the whole process.
boost::asio::thread_pool& blocking_pool();

// Runs `job` (returning Result<T, IoError>) on the blocking pool and resumes the caller
// on its own executor. A job that throws counts as a general I/O error.
template <class T, class Job>
boost::asio::awaitable<base::Result<T, base::IoError>> run_blocking(Job job) {
  auto body = [job = std::move(job)]() -> boost::asio::awaitable<base::Result<T, base::IoError>> {
    co_return job();
  };
  try {
    auto on_pool =
        boost::asio::co_spawn(blocking_pool(), std::move(body), boost::asio::use_awaitable);
    co_return co_await std::move(on_pool);
  } catch (const std::exception& e) {
    co_return base::IoError::other(e.what());
  }
}

}  // namespace provider::execution
