#include "provider/capabilities/services.h"

#include "provider/capabilities/system_info.h"
#include "provider/engine/system/command_task.h"

namespace provider::capabilities {

worker::WorkerServices production_worker_services() {
  auto services = worker::default_worker_services();
  services.collect_system_info = [] { return collect_system_info(); };
  services.system_info_to_toml = [](const SystemInfo& info) { return system_info_to_toml(info); };
  services.run_command_task = [](CommandTask task) {
    return engine::system::run_command_task(std::move(task));
  };
  return services;
}

}  // namespace provider::capabilities
