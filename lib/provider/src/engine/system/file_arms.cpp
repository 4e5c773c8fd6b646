// Job files into and out of containers.
#include <fmt/format.h>

#include "base/log.h"
#include "engine/system/arms.h"

namespace provider::engine::system {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "provider::engine::system";
}  // namespace

// Logs the bucket, key, destination and container, then refuses with not_implemented; no files are
// copied.
asio::awaitable<ArmResult> arm(DockerCommand::CopyIntoContainer command, const CommandTask&,
                               const EngineSettings&) {
  VORN_INFO(kLogTarget, "Copying files from '{}/{}' -> '{}' into {}", command.bucket_id,
            command.remote_key, command.local_path, command.container);
  co_return not_implemented("CopyIntoContainer");
}

// Logs the source path, bucket, key and container, then refuses; nothing is uploaded.
asio::awaitable<ArmResult> arm(DockerCommand::CopyFromContainer command, const CommandTask&,
                               const EngineSettings&) {
  VORN_INFO(kLogTarget, "Uploading file '{}' -> '{}/{}' from {}", command.local_path,
            command.bucket_id, command.remote_key, command.container);
  co_return not_implemented("CopyFromContainer");
}

}  // namespace provider::engine::system
