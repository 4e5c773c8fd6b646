// Images, containers, execs and logs.
#include <fmt/format.h>

#include "base/log.h"
#include "engine/system/arms.h"

namespace provider::engine::system {

namespace asio = boost::asio;

namespace {
// Uses the same target string as the executor and the command task, so these arms log under the
// same name.
constexpr std::string_view kLogTarget = "provider::engine::system";
}  // namespace

// Logs the image and answers with the not-implemented error; nothing is pulled.
asio::awaitable<ArmResult> arm(DockerCommand::PullImage command, const CommandTask&,
                               const EngineSettings&) {
  VORN_INFO(kLogTarget, "Pulling image {}", command.image);
  co_return not_implemented("PullImage");
}

// Refuses without logging anything first.
asio::awaitable<ArmResult> arm(DockerCommand::CreateContainer, const CommandTask&,
                               const EngineSettings&) {
  co_return not_implemented("CreateContainer");
}

// Logs the container and refuses; the container is not started.
asio::awaitable<ArmResult> arm(DockerCommand::StartContainer command, const CommandTask&,
                               const EngineSettings&) {
  VORN_INFO(kLogTarget, "Starting container {}", command.container);
  co_return not_implemented("StartContainer");
}

// Logs the exec description and refuses.
asio::awaitable<ArmResult> arm(DockerCommand::CreateExec command, const CommandTask&,
                               const EngineSettings&) {
  VORN_INFO(kLogTarget, "Creating exec: {:#?}", command.desc);
  co_return not_implemented("CreateExec");
}

// Logs the exec id and its flags, then refuses.
asio::awaitable<ArmResult> arm(DockerCommand::StartExec command, const CommandTask&,
                               const EngineSettings&) {
  VORN_INFO(kLogTarget, "Starting exec instance {}, detach={}, tty={}", command.exec_id,
            command.detach, command.tty);
  co_return not_implemented("StartExec");
}

// Logs and refuses; stream_container_logs is not called from here.
asio::awaitable<ArmResult> arm(DockerCommand::StreamContainerLogs command, const CommandTask&,
                               const EngineSettings&) {
  VORN_INFO(kLogTarget, "Getting logs for container {}", command.container);
  co_return not_implemented("StreamContainerLogs");
}

}  // namespace provider::engine::system
