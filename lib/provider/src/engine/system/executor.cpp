/*
 * Sends a docker command to one arm per variant case, and each arm yields either a
 * DockerCommandResult or a ProviderError. The list, kill and remove arms are defined here, and the
 * other cases come from the arms header, where several answer with not_implemented. Listing and
 * killing put the end marks on the bucket's output streams only after the engine call succeeds.
 * Removing also drops the container's work folders.
 */
#include "provider/engine/system/executor.h"

#include <fmt/format.h>

#include <variant>

#include "base/log.h"
#include "engine/system/arms.h"
#include "provider/engine/docker/container.h"
#include "provider/engine/docker/encoding.h"
#include "provider/engine/docker/forwarding.h"

namespace provider::engine::system {

namespace asio = boost::asio;
namespace container = docker::container;
using vornlib::messages::DockerCommand;
using vornlib::messages::DockerCommandResult;
using ExecResult = base::Result<DockerCommandResult, ProviderError>;

// "#stdout" then "#stderr"; after a failed first mark the second is not tried.
asio::awaitable<base::Result<void, ProviderError>> close_output_streams(
    const CommandTask& task, const EngineSettings& settings) {
  // Both flags are set, so both marks are attempted, and the marking's result becomes the caller's
  // result.
  auto marking = docker::container::put_end_marks(task.session, task.bucket_id, true, true,
                                                  settings.bucket_delivery);
  co_return co_await std::move(marking);
}

// case_name appears only in the message: "PullImage" gives "the PullImage command is not available
// in this build".
ArmResult not_implemented(std::string_view case_name) {
  return ProviderError::not_implemented_error(
      fmt::format("the {} command is not available in this build", case_name));
}

namespace {

constexpr std::string_view kLogTarget = "provider::engine::system";

// One arm per case; overload resolution on the case makes the dispatch exhaustive.
asio::awaitable<ExecResult> arm(DockerCommand::ListContainers command, const CommandTask& task,
                                const EngineSettings& settings) {
  VORN_INFO(kLogTarget, "Listing containers");
  auto listed = co_await container::list_containers(command.all, settings);
  if (!listed) co_return listed.error();
  // A failed mark turns an otherwise successful listing into an error.
  if (auto closed = co_await close_output_streams(task, settings); !closed)
    co_return closed.error();
  co_return DockerCommandResult{DockerCommandResult::ListContainers{std::move(*listed)}};
}

asio::awaitable<ExecResult> arm(DockerCommand::KillContainer command, const CommandTask& task,
                                const EngineSettings& settings) {
  VORN_INFO(kLogTarget, "Killing container {}", command.container);
  auto context = co_await container::container_context(command.container, settings);
  if (!context) co_return context.error();
  auto segment = docker::path_segment(context->container);
  if (!segment) co_return ProviderError(segment.error());
  docker::Request kill{docker::Method::Post, "/containers/" + *segment + "/kill"};
  // The signal is sent only when given; otherwise the query carries no signal and the engine uses
  // its own default.
  if (command.signal) kill.query.emplace_back("signal", *command.signal);
  auto killed = co_await context->docker.request(std::move(kill));
  if (!killed) co_return ProviderError(killed.error());
  if (auto closed = co_await close_output_streams(task, settings); !closed)
    co_return closed.error();
  co_return DockerCommandResult{DockerCommandResult::KillContainer{}};
}

// Unlike listing and killing, removal puts no end marks on the output streams.
asio::awaitable<ExecResult> arm(DockerCommand::RemoveContainer command, const CommandTask&,
                                const EngineSettings& settings) {
  VORN_INFO(kLogTarget, "Removing container {}", command.container);
  auto context = co_await container::container_context(command.container, settings);
  if (!context) co_return context.error();
  // A failed removal returns before the work folders are touched, so they stay in place.
  if (auto removed = co_await container::remove_container(*context, command.force); !removed) {
    co_return removed.error();
  }
  // The folders go with the container, whichever reference made them.
  auto dropping = container::remove_container_work_dirs(
      {context->container, context->id, context->name}, settings);
  co_await std::move(dropping);
  co_return DockerCommandResult{DockerCommandResult::RemoveContainer{}};
}

}  // namespace

asio::awaitable<ExecResult> execute_docker_command(DockerCommand command, const CommandTask& task,
                                                   const EngineSettings& settings) {
  // The arm's awaitable is made first and awaited by name: g++ 12 mishandles temporaries
  // inside a co_await expression.
  auto pick = [&](auto&& variant) { return arm(std::move(variant), task, settings); };
  // std::visit calls the arm that matches the active alternative. Every arm must return the same
  // awaitable type for the visit to compile.
  auto running = std::visit(pick, std::move(command.value));
  co_return co_await std::move(running);
}

}  // namespace provider::engine::system
