#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "execution/containers/container_context.h"
#include "provider/error.h"

namespace provider::execution {

// DELETE /containers/{container} with v=true, force as given and link=false.
boost::asio::awaitable<base::Result<void, ProviderError>> remove_container(
    ContainerContext& context, bool force);

}  // namespace provider::execution
