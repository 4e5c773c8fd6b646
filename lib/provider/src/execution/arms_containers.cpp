// The arms of images, containers, execs and logs, and close_output_streams: the end marks
// of "#stdout" and "#stderr" for the arms that forward no stream (the listing and the
// kill), so that a reader of those keys sees them end. The pull marks both once it has
// succeeded; a container's start, an attached exec's start and the logs mark the keys
// their forwarders carry, however the forwarding ended; the creations, the removal and
// the copies mark neither (a copy out ends its own key).
#include <fmt/format.h>

#include "base/log.h"
#include "engine/api.h"
#include "execution/arms.h"
#include "execution/containers/container_context.h"
#include "execution/containers/create.h"
#include "execution/containers/logs.h"
#include "execution/containers/start.h"
#include "execution/exec/exec.h"
#include "execution/images/pull_image.h"
#include "execution/streams/output_forwarding.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::DockerCommandResult;

JobBucket job_bucket(const worker::CommandTask& task, const ExecutionSettings& settings) {
  return job_bucket(task, task.bucket_id, settings);
}

JobBucket job_bucket(const worker::CommandTask& task, std::uint64_t bucket_id,
                     const ExecutionSettings& settings) {
  return JobBucket(task.session, bucket_id, settings.bucket_delivery);
}

// "#stdout" then "#stderr"; after a failed first mark the second is not tried.
asio::awaitable<base::Result<void, ProviderError>> close_output_streams(
    const worker::CommandTask& task, const ExecutionSettings& settings) {
  JobBucket bucket = job_bucket(task, settings);
  auto marking = put_end_marks(bucket, true, true);
  co_return co_await std::move(marking);
}

namespace {

using StartOutcome = base::Result<std::optional<std::int64_t>, ProviderError>;

// Attach, start and (unless detached) wait: the first failure ends it.
asio::awaitable<StartOutcome> start_sequence(ContainerContext& context, bool detach,
                                             const worker::CommandTask& task,
                                             const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Attaching to container IO");
  JobBucket bucket = job_bucket(task, settings);
  auto attached = co_await attach_streams(context, bucket, settings.streams);
  if (!attached) co_return attached.error();
  VORN_INFO(kSystemLog, "Starting container");
  auto started = co_await start_container(context);
  if (!started) co_return started.error();
  VORN_INFO(kSystemLog, "Waiting for container to finish");
  if (detach) co_return StartOutcome(std::nullopt);
  auto code = co_await wait_for_exit(context);
  if (!code) co_return code.error();
  VORN_INFO(kSystemLog, "Finished with exit code {}", *code);
  co_return StartOutcome(*code);
}

}  // namespace

asio::awaitable<ArmResult> arm(DockerCommand::PullImage command, const worker::CommandTask& task,
                               const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Pulling image {}", command.image);
  auto pulled = co_await pull_image(job_bucket(task, settings), std::move(command.image),
                                    std::move(command.registry_auth), settings);
  if (!pulled) co_return pulled.error();
  co_return DockerCommandResult{DockerCommandResult::PullImage{}};
}

asio::awaitable<ArmResult> arm(DockerCommand::CreateContainer command,
                               const worker::CommandTask& task, const ExecutionSettings& settings) {
  auto context =
      co_await create_container(std::move(command.desc), task.node_name, task.bucket_id, settings);
  if (!context) co_return context.error();
  co_return DockerCommandResult{DockerCommandResult::CreateContainer{context->container}};
}

asio::awaitable<ArmResult> arm(DockerCommand::StartContainer command,
                               const worker::CommandTask& task, const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Starting container {}", command.container);
  auto context = co_await container_context(command.container, settings);
  if (!context) co_return context.error();
  auto outcome = co_await start_sequence(*context, command.detach, task, settings);
  if (auto cleaned = co_await cleanup_container(*context); !cleaned) {
    VORN_ERROR(kSystemLog, "Error cleaning up container: {}", cleaned.error().display());
  }
  if (!outcome) co_return outcome.error();
  co_return DockerCommandResult{DockerCommandResult::StartContainer{*outcome}};
}

asio::awaitable<ArmResult> arm(DockerCommand::CreateExec command, const worker::CommandTask&,
                               const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Creating exec: {:#?}", command.desc);
  auto id = co_await create_exec_instance(std::move(command.desc), settings);
  if (!id) co_return id.error();
  co_return DockerCommandResult{DockerCommandResult::CreateExec{std::move(*id)}};
}

asio::awaitable<ArmResult> arm(DockerCommand::StartExec command, const worker::CommandTask& task,
                               const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Starting exec instance {}, detach={}, tty={}", command.exec_id,
            command.detach, command.tty);
  auto handle = co_await open_exec(command.exec_id, settings);
  if (!handle) co_return handle.error();
  auto code = co_await run_exec(std::move(*handle), job_bucket(task, settings), command.detach,
                                command.tty, settings.streams);
  if (!code) co_return code.error();
  co_return DockerCommandResult{DockerCommandResult::StartExec{*code}};
}

asio::awaitable<ArmResult> arm(DockerCommand::StreamContainerLogs command,
                               const worker::CommandTask& task, const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Getting logs for container {}", command.container);
  auto streamed =
      co_await stream_container_logs(std::move(command.container), command.stdout, command.stderr,
                                     command.tail, job_bucket(task, settings), settings);
  if (!streamed) co_return streamed.error();
  co_return DockerCommandResult{DockerCommandResult::StreamContainerLogs{}};
}

}  // namespace provider::execution
