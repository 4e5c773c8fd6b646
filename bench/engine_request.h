// Requests the benchmarks make to the engine of DOCKER_HOST themselves, outside the code
// they measure: each on a client of its own, run to its end on `run_time`.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/run_time.h"
#include "base/task.h"
#include "provider/engine/docker/client.h"

namespace bench {

inline base::Result<provider::engine::docker::Response, provider::engine::docker::EngineError>
engine_request(base::RunTime& run_time, provider::engine::docker::Method method, std::string path,
               provider::engine::docker::Query query = {}, std::optional<std::string> body = {}) {
  namespace asio = boost::asio;
  namespace docker = provider::engine::docker;
  auto run = [&]() -> asio::awaitable<base::Result<docker::Response, docker::EngineError>> {
    auto client = docker::Client::make(co_await asio::this_coro::executor,
                                       docker::Settings::from_environment().value());
    docker::Request request{method, std::move(path), std::move(query)};
    request.body = std::move(body);
    co_return co_await client->request(std::move(request));
  };
  return base::spawn(run_time.executor(), run()).join_blocking().value();
}

}  // namespace bench
