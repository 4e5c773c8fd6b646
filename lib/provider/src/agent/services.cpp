/*
 * Builds the worker's service table from the defaults and replaces four entries with lambdas:
 * system-info collection, its TOML form, the update-capabilities step and command tasks. Each
 * lambda forwards to the capabilities or execution function of the same role. Sources that are not
 * given fall back to defaults, and the production table is the same build with default-constructed
 * sources.
 */
#include "provider/agent/services.h"

#include "provider/execution/cleanup.h"
#include "provider/execution/command_task.h"

namespace provider::agent {

worker::WorkerServices worker_services(CapabilitySources sources) {
  auto services = worker::default_worker_services();
  // The default must be set here, before the update-capabilities lambda below copies
  // `sources.cleanup`; setting it later would leave that copy empty.
  if (!sources.cleanup) {
    sources.cleanup = [](const execution::ExecutionSettings& settings, const base::Clock& clock) {
      return execution::cleanup_finished_containers(settings, clock);
    };
  }
  services.collect_system_info = [system = sources.system] {
    return capabilities::collect_system_info(system);
  };
  services.system_info_to_toml = [](const SystemInfo& info) {
    return capabilities::system_info_to_toml(info);
  };
  services.update_capabilities_step = [engine = sources.engine, cleanup = sources.cleanup](
                                          worker::NodeClient client, const worker::LastRunTable&,
                                          worker::SharedWorker worker) {
    return capabilities::update_capabilities_step(std::move(client), std::move(worker), engine,
                                                  cleanup);
  };
  services.run_command_task = [](worker::CommandTask task) {
    return execution::run_command_task(std::move(task));
  };
  return services;
}

worker::WorkerServices production_worker_services() { return worker_services({}); }

}  // namespace provider::agent
