// Requests the benchmarks make to the engine of DOCKER_HOST themselves, outside the code
// they measure: each on a client of its own, run to its end on `run_time`.
//
//   auto created = bench::engine_call(run_time, [&](engine::Client& client) {
//     return engine::container_create(client, {}, config);
//   });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/run_time.h"
#include "base/task.h"
#include "engine/api.h"
#include "engine/client.h"

namespace bench {

// The environment's `name`, empty where it is not set.
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `call` makes one endpoint's awaitable (engine/api.h) on the client it is given; its
// result comes back once it has run.
template <class Call>
auto engine_call(base::RunTime& run_time, Call call) {
  namespace asio = boost::asio;
  using Result = typename decltype(call(std::declval<engine::Client&>()))::value_type;
  auto run = [&]() -> asio::awaitable<Result> {
    auto client = engine::Client::make(co_await asio::this_coro::executor,
                                       engine::Settings::from_environment().value());
    auto op = call(*client);
    co_return co_await std::move(op);
  };
  return base::spawn(run_time.executor(), run()).join_blocking().value();
}

// A streamed reply read to its end, for the steps that wait for the engine's whole answer.
inline engine::EngineResult<std::string> whole(engine::EngineResult<engine::StreamResponse> reply) {
  auto head = co_await std::move(reply);
  if (!head) co_return head.error();
  auto body = engine::read_to_end(*head->body);
  co_return co_await std::move(body);
}

}  // namespace bench
