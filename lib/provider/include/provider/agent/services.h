// The agent's worker services: where the worker meets the parts that do its work. The
// machine facts and the capability step come from capabilities; the command runner is
// bound here, in src/agent/services.cpp, to execution::run_command_task
// (execution/command_task.h), which runs one queued command through the executor and
// sends its result. The executable's start-up builds its worker with
// production_worker_services().
#pragma once

#include "provider/capabilities/report.h"
#include "provider/capabilities/system_info.h"
#include "provider/execution/connection.h"
#include "provider/worker/services.h"

namespace provider::agent {

// Where the services find the machine's facts and the engine; defaults are the machine's.
struct CapabilitySources {
  capabilities::SystemInfoSources system;
  execution::ExecutionSettings engine;
  // The clean-up after a report with Docker in it; none: the finished-container clean-up
  // of command execution.
  capabilities::CleanupFinishedContainers cleanup;
};

worker::WorkerServices worker_services(CapabilitySources sources);

// worker_services with the defaults.
worker::WorkerServices production_worker_services();

}  // namespace provider::agent
