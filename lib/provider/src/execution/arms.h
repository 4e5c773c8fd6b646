// The executor's arms, one per DockerCommand case, each in the file of its subject:
// arms_containers.cpp (images, containers, execs, logs), arms_files.cpp (job files in and
// out); the listing, kill and removal, which need nothing but a container context, are
// executor.cpp's own. Each but CreateContainer's logs an INFO line naming its work first;
// the creation logs its options at TRACE only, as the task has already logged the whole
// command at INFO.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "base/result.h"
#include "execution/job_bucket.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "provider/worker/services.h"
#include "vornlib/messages/command.h"
#include "vornlib/messages/result.h"

namespace provider::execution {

using ArmResult = base::Result<vornlib::messages::DockerCommandResult, ProviderError>;
using vornlib::messages::DockerCommand;

// `bucket_id` of the task's session (the task's own bucket when none), delivered to as the
// settings say.
JobBucket job_bucket(const worker::CommandTask& task, const ExecutionSettings& settings);
JobBucket job_bucket(const worker::CommandTask& task, std::uint64_t bucket_id,
                     const ExecutionSettings& settings);

// Marks "#stdout" then "#stderr" ended, delivered as the settings say; after a failed
// first mark the second is not tried.
boost::asio::awaitable<base::Result<void, ProviderError>> close_output_streams(
    const worker::CommandTask& task, const ExecutionSettings& settings);

boost::asio::awaitable<ArmResult> arm(DockerCommand::PullImage command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);
boost::asio::awaitable<ArmResult> arm(DockerCommand::CreateContainer command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);
boost::asio::awaitable<ArmResult> arm(DockerCommand::StartContainer command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);
boost::asio::awaitable<ArmResult> arm(DockerCommand::CreateExec command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);
boost::asio::awaitable<ArmResult> arm(DockerCommand::StartExec command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);
boost::asio::awaitable<ArmResult> arm(DockerCommand::StreamContainerLogs command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);
boost::asio::awaitable<ArmResult> arm(DockerCommand::CopyIntoContainer command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);
boost::asio::awaitable<ArmResult> arm(DockerCommand::CopyFromContainer command,
                                      const worker::CommandTask& task,
                                      const ExecutionSettings& settings);

}  // namespace provider::execution
