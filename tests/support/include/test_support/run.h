// Runs one coroutine to its end on a test's io_context and returns its value. Only the
// handlers that are ready run; the context is not required to run out of work (a pooled
// connection may keep it busy), and it can be used again afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace test_support {

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
}

// The value may be of a type that is not default-constructible (co_spawn wants one).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> value;
  auto keep = [](boost::asio::awaitable<T> t,
                 std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(t));
  };
  run(io, keep(std::move(task), value));
  return std::move(*value);
}

}  // namespace test_support
