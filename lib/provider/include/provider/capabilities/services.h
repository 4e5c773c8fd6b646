// The worker services of the real agent: the machine facts of this machine, their TOML
// text, the capability step against the local Docker Engine, and the command task.
#pragma once

#include "provider/worker/services.h"

namespace provider::capabilities {

worker::WorkerServices production_worker_services();

}  // namespace provider::capabilities
