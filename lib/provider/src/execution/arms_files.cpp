// The arms of job files into and out of containers.
#include <fmt/format.h>

#include "base/log.h"
#include "execution/arms.h"
#include "execution/files/copy_from_container.h"
#include "execution/files/copy_into_container.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::DockerCommandResult;

// The bucket is the command's own bucket_id in the task's session, not the task's bucket, so files
// can come from another bucket of that session.
asio::awaitable<ArmResult> arm(DockerCommand::CopyIntoContainer command,
                               const worker::CommandTask& task, const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Copying files from '{}/{}' -> '{}' into {}", command.bucket_id,
            command.remote_key, command.local_path, command.container);
  auto copied = co_await copy_into_container(
      std::move(command.container), job_bucket(task, command.bucket_id, settings),
      std::move(command.remote_key), std::move(command.local_path), settings);
  // Failures pass through unchanged, and this arm puts no end marks on the output keys.
  if (!copied) co_return copied.error();
  co_return DockerCommandResult{DockerCommandResult::CopyIntoContainer{}};
}

// Sends the container's local_path to remote_key in the bucket the command names, in the task's
// session.
asio::awaitable<ArmResult> arm(DockerCommand::CopyFromContainer command,
                               const worker::CommandTask& task, const ExecutionSettings& settings) {
  VORN_INFO(kSystemLog, "Uploading file '{}' -> '{}/{}' from {}", command.local_path,
            command.bucket_id, command.remote_key, command.container);
  auto copied = co_await copy_from_container(
      std::move(command.container), job_bucket(task, command.bucket_id, settings),
      std::move(command.remote_key), std::move(command.local_path), settings);
  // Success carries no data; any error from the copy becomes the arm's error as it stands.
  if (!copied) co_return copied.error();
  co_return DockerCommandResult{DockerCommandResult::CopyFromContainer{}};
}

}  // namespace provider::execution
