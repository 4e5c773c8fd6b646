/*
 * Builds a WorkerServices whose hooks do no real work. System information comes back
 * default-constructed, TOML writing always fails, and the capability step and the command runner
 * each end with a not-implemented error.
 */
#include "provider/worker/services.h"

#include "provider/worker/worker.h"

namespace provider::worker {

namespace asio = boost::asio;

WorkerServices default_worker_services() {
  WorkerServices services;
  services.collect_system_info = [] { return SystemInfo{}; };
  services.system_info_to_toml =
      [](const SystemInfo&) -> base::Result<std::string, wrapped::TomlSerError> {
    return wrapped::TomlSerError{"system information is not written as TOML in this build"};
  };
  services.update_capabilities_step =
      [](NodeClient, const LastRunTable&,
         SharedWorker) -> asio::awaitable<base::Result<NextState, ProviderError>> {
    // A failed capability step is logged by the dispatcher, which then starts over from Validate.
    co_return ProviderError::not_implemented_error("update_capabilities_step");
  };
  services.run_command_task = [](CommandTask) -> asio::awaitable<CommandTaskResult> {
    co_return ProviderError::not_implemented_error("run_command_task");
  };
  return services;
}

}  // namespace provider::worker
