/*
 * Carries out one DockerCommand by handing its case to the `arm` overload for that case and
 * awaiting the result. The arms shown log at INFO, then call the engine for the container, or list
 * containers. After a listing or a kill, `task`'s output streams are closed before the result is
 * given, so an error there fails the command. A removal instead drops the container's working
 * folders.
 */
#include "execution/executor.h"

#include <variant>

#include "base/log.h"
#include "engine/api.h"
#include "execution/arms.h"
#include "execution/containers/container_context.h"
#include "execution/containers/container_list.h"
#include "execution/containers/container_work_dir.h"
#include "execution/containers/remove_container.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::DockerCommand;
using vornlib::messages::DockerCommandResult;
using ExecResult = base::Result<DockerCommandResult, ProviderError>;

namespace {

// One arm per case; overload resolution on the case makes the dispatch exhaustive.
asio::awaitable<ExecResult> arm(DockerCommand::ListContainers command,
                                const worker::CommandTask& task,
                                const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Listing containers");
  auto listed = co_await list_containers(command.all, settings);
  // A failed listing returns before the output streams are closed.
  if (!listed) co_return listed.error();
  if (auto closed = co_await close_output_streams(task, settings); !closed)
    co_return closed.error();
  co_return DockerCommandResult{DockerCommandResult::ListContainers{std::move(*listed)}};
}

asio::awaitable<ExecResult> arm(DockerCommand::KillContainer command,
                                const worker::CommandTask& task,
                                const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Killing container {}", command.container);
  auto context = co_await container_context(command.container, settings);
  if (!context) co_return context.error();
  engine::Query query;
  // Without a signal the query stays empty and the engine picks its own.
  if (command.signal) query.emplace_back("signal", *command.signal);
  auto killed = co_await engine::container_kill(context->docker, context->container, query);
  // The engine's error becomes a ProviderError, as no other case converts implicitly here.
  if (!killed) co_return ProviderError(killed.error());
  if (auto closed = co_await close_output_streams(task, settings); !closed)
    co_return closed.error();
  co_return DockerCommandResult{DockerCommandResult::KillContainer{}};
}

asio::awaitable<ExecResult> arm(DockerCommand::RemoveContainer command, const worker::CommandTask&,
                                const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Removing container {}", command.container);
  auto context = co_await container_context(command.container, settings);
  if (!context) co_return context.error();
  if (auto removed = co_await remove_container(*context, command.force); !removed) {
    co_return removed.error();
  }
  // The folders go with the container, whichever reference made them.
  auto dropping =
      remove_container_work_dirs({context->container, context->id, context->name}, settings);
  co_await std::move(dropping);
  co_return DockerCommandResult{DockerCommandResult::RemoveContainer{}};
}

}  // namespace

asio::awaitable<ExecResult> execute_docker_command(DockerCommand command,
                                                   const worker::CommandTask& task,
                                                   const ExecutionSettings& settings) {
  // Every arm returns the same awaitable type, so `std::visit` has one result type. `task` and
  // `settings` are captured by reference; they outlive the arm because it is awaited within this
  // frame.
  auto pick = [&](auto&& variant) { return arm(std::move(variant), task, settings); };
  auto running = std::visit(pick, std::move(command.value));
  co_return co_await std::move(running);
}

}  // namespace provider::execution
