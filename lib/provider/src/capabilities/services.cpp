/*
 * Assembles the worker's service table from the defaults and overrides four entries with lambdas:
 * system-info collection and its TOML form, the update-capabilities step, and command tasks. Each
 * lambda forwards to the engine, capabilities or worker-state function. The engine settings and
 * the cleanup callable are copied into the step's lambda, which ignores the last-run table.
 * production_worker_services passes default sources.
 */
#include "provider/capabilities/services.h"

#include "provider/engine/docker/cleanup.h"
#include "provider/engine/system/command_task.h"

namespace provider::capabilities {

worker::WorkerServices worker_services(CapabilitySources sources) {
  auto services = worker::default_worker_services();
  // The default must be set before the step's lambda copies the cleanup callable; setting it
  // afterwards would leave that copy empty.
  if (!sources.cleanup) {
    sources.cleanup = [](const engine::docker::connection::EngineSettings& settings,
                         const base::Clock& clock) {
      return engine::docker::container::cleanup_finished_containers(settings, clock);
    };
  }
  services.collect_system_info = [system = sources.system] { return collect_system_info(system); };
  services.system_info_to_toml = [](const SystemInfo& info) { return system_info_to_toml(info); };
  services.update_capabilities_step = [engine = sources.engine, cleanup = sources.cleanup](
                                          worker::client::NodeClient client,
                                          const worker::state::LastRunTable&,
                                          worker::SharedWorker worker) {
    return worker::state::update_capabilities_step(std::move(client), std::move(worker), engine,
                                                   cleanup);
  };
  services.run_command_task = [](CommandTask task) {
    return engine::system::run_command_task(std::move(task));
  };
  return services;
}

worker::WorkerServices production_worker_services() { return worker_services({}); }

}  // namespace provider::capabilities
