// The task of one command: a heartbeat beside it, the command carried out by the
// executor, exactly one result submitted, then the heartbeat stopped and awaited.
//
//   services.run_command_task = provider::engine::system::run_command_task;
//
// A failed (or throwing) command is reported inside the result and is not the task's
// failure; the task fails only when its result could not be delivered or the heartbeat
// broke. A task dropped by the run time's shut-down sends nothing more.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "provider/engine/docker/connection.h"
#include "provider/error.h"
#include "provider/worker/services.h"
#include "vornlib/client.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/result.h"

namespace provider::engine::system {

using Execute = std::function<
    boost::asio::awaitable<base::Result<vornlib::messages::DockerCommandResult, ProviderError>>(
        vornlib::messages::DockerCommand, const CommandTask&)>;

// The timings and seams of command tasks. The defaults are the production values.
struct CommandTaskSettings {
  // Every wait of the task and its heartbeat; null: the system clock. Must outlive them.
  base::Clock* clock = nullptr;
  // The pause after a heartbeat that succeeded, and after one that failed.
  base::Clock::Duration heartbeat_interval = std::chrono::milliseconds(500);
  base::Clock::Duration heartbeat_retry = std::chrono::seconds(2);
  // The pauses before the further attempts of a result submission that failed in
  // transport or with a 5xx status; one attempt more than pauses.
  std::vector<base::Clock::Duration> result_retry_delays = {std::chrono::seconds(1),
                                                            std::chrono::seconds(2)};
  // The engine and working directories of the executor.
  docker::connection::EngineSettings engine;
  // Carries the command out; none: execute_docker_command with `engine`.
  Execute execute;
};

// The body of a command task with the production settings; a CommandRunner.
boost::asio::awaitable<CommandTaskResult> run_command_task(CommandTask task);

// The same with other settings.
boost::asio::awaitable<CommandTaskResult> run_command_task_with(CommandTask task,
                                                                CommandTaskSettings settings);

// A CommandRunner with these settings, for the worker's services.
CommandRunner command_runner(CommandTaskSettings settings);

// The heartbeat task's body: while `keep_alive` is true, one heartbeat, then a pause of
// `heartbeat_interval` (after success) or `heartbeat_retry` (after a failure, logged as
// ERROR "Error sending heartbeat: {}"). The flag is read before each beat only.
boost::asio::awaitable<void> command_heartbeat_loop(vornlib::ApiSession session,
                                                    std::shared_ptr<std::atomic<bool>> keep_alive,
                                                    base::Uuid node_id, std::uint64_t command_id,
                                                    CommandTaskSettings settings);

// Runs the executor and submits its one result (retried as the settings say).
boost::asio::awaitable<CommandTaskResult> execute_and_submit(
    const CommandTask& task, vornlib::messages::DockerCommand command,
    const CommandTaskSettings& settings);

}  // namespace provider::engine::system
