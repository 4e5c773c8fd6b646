/*
 * Builds an engine client on the calling coroutine's executor. It uses settings.client when that
 * is set, otherwise settings read from the environment, and wraps either failure in a
 * ProviderError.
 */
#include "provider/execution/connection.h"

#include <boost/asio/this_coro.hpp>

namespace provider::execution {

namespace asio = boost::asio;

asio::awaitable<base::Result<engine::Client, ProviderError>> connect_docker(
    const ExecutionSettings& settings) {
  auto executor = co_await asio::this_coro::executor;
  engine::Settings client_settings;
  if (settings.client) {
    client_settings = *settings.client;
  } else {
    auto from_env = engine::Settings::from_environment();
    if (!from_env) co_return ProviderError(from_env.error());
    client_settings = std::move(*from_env);
  }
  auto client = engine::Client::make(executor, std::move(client_settings));
  if (!client) co_return ProviderError(client.error());
  co_return std::move(*client);
}

}  // namespace provider::execution
