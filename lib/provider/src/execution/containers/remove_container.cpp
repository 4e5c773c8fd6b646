/*
 * Deletes a container through the engine with v=true and force as given, turning an engine failure
 * into a ProviderError. The context's connection is borrowed, not consumed.
 */
#include "execution/containers/remove_container.h"

#include "engine/api.h"

namespace provider::execution {

namespace asio = boost::asio;

asio::awaitable<base::Result<void, ProviderError>> remove_container(ContainerContext& context,
                                                                    bool force) {
  engine::Query query = {{"v", "true"}, {"force", engine::flag_text(force)}, {"link", "false"}};
  auto reply =
      co_await engine::container_delete(context.docker, context.container, std::move(query));
  if (!reply) co_return ProviderError(reply.error());
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::execution
