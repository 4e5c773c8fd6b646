#include "provider/capabilities/services.h"

#include "provider/engine/system/command_task.h"

namespace provider::capabilities {

worker::WorkerServices production_worker_services() {
  auto services = worker::default_worker_services();
  services.run_command_task = [](CommandTask task) {
    return engine::system::run_command_task(std::move(task));
  };
  return services;
}

}  // namespace provider::capabilities
