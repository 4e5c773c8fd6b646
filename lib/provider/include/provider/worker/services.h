// What the worker is built with from the neighbouring subsystems: the machine facts
// (collected once, written as TOML once), the capability step and the command task.
// Their real implementations plug in here without the worker changing; tests give
// doubles.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/uuid.h"
#include "provider/error.h"
#include "provider/system_info.h"
#include "provider/worker/session.h"
#include "vornlib/client.h"
#include "vornlib/messages/command.h"

namespace base {
class StopSignal;
}

namespace provider::worker {

class SharedWorker;

// Everything one command task gets: its own copy of the session (sharing the HTTP
// client), the command and where it belongs. The task owns it for its whole life.
struct CommandTask {
  vornlib::ApiSession session;
  std::string node_name;
  vornlib::messages::Command command;
  base::Uuid node_id;
  std::uint64_t command_id = 0;
  std::uint64_t bucket_id = 0;
  // The queued command did not read: the reader's error text, which the task submits as
  // the command's Err result without carrying anything out (`command` is then empty).
  std::optional<std::string> unreadable = std::nullopt;
  // The worker's stop: it cuts the result's waits short for one last try within what is
  // left of the stop bound, and ends the heartbeat. None: the task is never stopped.
  std::shared_ptr<base::StopSignal> stop = nullptr;
};

// The outcome of one command task: success once its one result was sent, or the error
// that kept it from sending it. A failed command is reported inside the result and is
// not an error of the task.
using CommandTaskResult = base::Result<void, ProviderError>;

// Runs one command task to its end on the run time's threads. It never locks the shared
// worker record. Throwing (or being cancelled) shows as a failed join, never as a
// reason for the worker to stop. The agent binds it to execution::run_command_task
// (provider/agent/services.h).
using CommandRunner = std::function<boost::asio::awaitable<CommandTaskResult>(CommandTask)>;

// The services the worker is built with.
struct WorkerServices {
  // Collects the machine facts once, on the calling thread; never fails.
  std::function<SystemInfo()> collect_system_info;
  // The TOML text of the facts, logged at start; may fail (then only the text changes).
  std::function<base::Result<std::string, wrapped::TomlSerError>(const SystemInfo&)>
      system_info_to_toml;
  // The body of the UpdateCapabilities state. Takes the node client over, reads the
  // last-run table and the record (lock it only to copy `system_info`: never hold it
  // across a Docker call, a container run or a server request). Returns Run with the
  // same client, due at the clock read at its end, or fails with a ProviderError (the
  // client is then released without an Offline report). Calls to the server and to the
  // Docker Engine go through base::until_stop at base::StopAt::Grace of the worker's
  // stop (base/stop.h); when one is cut off the step returns Run with the client, so
  // that it is brought offline.
  std::function<boost::asio::awaitable<base::Result<NextState, ProviderError>>(
      NodeClient, const LastRunTable&, SharedWorker)>
      update_capabilities_step;
  // The task of one command.
  CommandRunner run_command_task;
};

// Stand-ins for tests that need a worker but none of its subsystems: no machine facts (an
// empty record), a TOML writer that fails, and a capability step and a command task that
// fail with NotImplementedError. The agent's own services are
// agent::production_worker_services (provider/agent/services.h).
WorkerServices default_worker_services();

}  // namespace provider::worker
