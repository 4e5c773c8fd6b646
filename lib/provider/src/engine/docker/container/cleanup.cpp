// The clean-up of finished containers.
#include "provider/engine/docker/cleanup.h"

namespace provider::engine::docker::container {

boost::asio::awaitable<base::Result<void, ProviderError>> cleanup_finished_containers(
    const connection::EngineSettings&, const base::Clock&) {
  co_return base::Result<void, ProviderError>{};
}

}  // namespace provider::engine::docker::container
