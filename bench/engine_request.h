// Requests the benchmarks make to the engine of DOCKER_HOST themselves, outside the code
// they measure: each on a client of its own, run to its end on `run_time`.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/run_time.h"
#include "base/task.h"
#include "engine/client.h"

namespace bench {

inline base::Result<engine::Response, engine::EngineError> engine_request(
    base::RunTime& run_time, engine::Method method, std::string path, engine::Query query = {},
    std::optional<std::string> body = {}) {
  namespace asio = boost::asio;
  auto run = [&]() -> asio::awaitable<base::Result<engine::Response, engine::EngineError>> {
    auto client = engine::Client::make(co_await asio::this_coro::executor,
                                       engine::Settings::from_environment().value());
    engine::Request request{method, std::move(path), std::move(query)};
    request.body = std::move(body);
    co_return co_await client->request(std::move(request));
  };
  return base::spawn(run_time.executor(), run()).join_blocking().value();
}

}  // namespace bench
