// The task of one command: a heartbeat beside it, the command carried out by the
// executor, exactly one result delivered, then the heartbeat stopped and awaited.
//
//   services.run_command_task = provider::execution::run_command_task;
//
// A failed (or throwing) command is reported inside the result and is not the task's
// failure; the task fails only when its result could not be delivered or the heartbeat
// broke. A result is tried again while the agent runs (see CommandTaskSettings); at the
// worker's stop a pending one gets one last try within the stop bound, and the heartbeat
// ends. A task dropped by the run time's shut-down sends nothing more.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/result.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "provider/worker/services.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/result.h"

namespace provider::execution {

using Execute = std::function<
    boost::asio::awaitable<base::Result<vornlib::messages::DockerCommandResult, ProviderError>>(
        vornlib::messages::DockerCommand, const worker::CommandTask&)>;

// The timings and seams of command tasks. The defaults are the production values.
struct CommandTaskSettings {
  // Every wait of the task and its heartbeat; null: the real clock. Must outlive them.
  base::Clock* clock = nullptr;
  // The pause after a heartbeat that succeeded, and after one that failed.
  base::Clock::Duration heartbeat_interval = std::chrono::milliseconds(500);
  base::Clock::Duration heartbeat_retry = std::chrono::seconds(2);
  // The result's delivery: a submission that failed in transport or with a 5xx status is
  // tried again after waits doubling from 1 s to 30 s, for up to 15 minutes. Its clock
  // (when none is given), its stop and its report of each retry are the task's own.
  vornlib::DeliverySettings result_delivery;
  // The engine and working directories of the executor.
  ExecutionSettings engine;
  // Carries the command out; none: execute_docker_command with `engine`.
  Execute execute;
};

// The body of a command task with the production settings; a CommandRunner.
boost::asio::awaitable<worker::CommandTaskResult> run_command_task(worker::CommandTask task);

// The same with other settings.
boost::asio::awaitable<worker::CommandTaskResult> run_command_task_with(
    worker::CommandTask task, CommandTaskSettings settings);

// A CommandRunner with these settings, for the worker's services.
worker::CommandRunner command_runner(CommandTaskSettings settings);

}  // namespace provider::execution
