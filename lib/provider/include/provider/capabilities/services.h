// The worker services of the real agent: the machine facts of this machine, their TOML
// text, the capability step against the local Docker Engine, and the command task.
#pragma once

#include "provider/capabilities/report.h"
#include "provider/capabilities/system_info.h"
#include "provider/execution/connection.h"
#include "provider/worker/services.h"

namespace provider::capabilities {

// Where the services find the machine's facts and the engine; defaults are the machine's.
struct CapabilitySources {
  SystemInfoSources system;
  execution::EngineSettings engine;
  // The clean-up after a report with Docker in it; none: the finished-container clean-up
  // of command execution.
  CleanupFinishedContainers cleanup;
};

worker::WorkerServices worker_services(CapabilitySources sources);

// worker_services with the defaults.
worker::WorkerServices production_worker_services();

}  // namespace provider::capabilities
