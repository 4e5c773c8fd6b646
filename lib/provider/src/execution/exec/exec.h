// Exec instances: a further process in a running container, with its own input, output
// and exit code.
//
//   auto id = co_await create_exec_instance(std::move(desc));
//   auto handle = co_await open_exec(*id);
//   auto code = co_await run_exec(std::move(*handle), bucket, detach, tty);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "execution/job_bucket.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/messages/container.h"

namespace provider::execution {

struct ExecHandle {
  engine::Client docker;
  std::string exec_id;
  bool open_stdin = false;
  bool open_stdout = false;
  bool open_stderr = false;
  // The exec's terminal setting ("ProcessConfig"/"tty"), which decides how the engine
  // frames its output; none when the inspection does not say.
  std::optional<bool> tty;
  // The container the exec runs in, whose process list tells whether the exec's process
  // still runs.
  std::string container_id = {};
};

// The exec-create body, keys in the engine's order.
std::string exec_create_body(const vornlib::messages::ExecDesc& desc);

// POST /containers/{container}/exec, then open_exec on the new id; the id.
boost::asio::awaitable<base::Result<std::string, ProviderError>> create_exec_instance(
    vornlib::messages::ExecDesc desc, const ExecutionSettings& settings = {});

// A connection of its own and the exec's inspection (OpenStdin, OpenStdout, OpenStderr).
boost::asio::awaitable<base::Result<ExecHandle, ProviderError>> open_exec(
    std::string exec_id, const ExecutionSettings& settings = {});

// Starts the exec. Detached: nothing more, no exit code. Otherwise its input comes from
// "#stdin" (when the exec has an open input) and its output goes to "#stdout" and
// "#stderr"; at the end of "#stdin" the input is half-closed only without a terminal
// (with one the engine would end the output too), else left open until the process ends,
// which its inspection's "Running" false tells. The exit code then comes from one more
// inspection ("No exit code found for process" while it runs or without one).
// The output stream's end is the process's only when the process had ended with the
// exec's connection (ExecWatch): the engine showed it ended by the time it closed that
// connection, give or take `streams.exec_end_lag`, and its "Pid" is no longer among the
// container's processes (the Docker Engine calls an exec ended as soon as the client of
// its stream goes away). An output stream that ended while the process runs was cut short,
// however soon the process ends after, and cannot be read again: WARN "Output stream of
// exec '{id}' ended while its process runs…", and the command fails naming the stream.
// So does every other failure of either side (ForwardingTasks): the output's first, then
// the input's ("#stdin" broke off before its end, a write failed while the process runs,
// or the process's inspection kept failing), and no inspection follows. Inspections are
// asked again while the engine cannot be reached (engine_retry.h). Pieces and end marks
// are delivered to `bucket`.
boost::asio::awaitable<base::Result<std::optional<std::int64_t>, ProviderError>> run_exec(
    ExecHandle handle, JobBucket bucket, bool detach, bool tty, StreamSettings streams = {});

}  // namespace provider::execution
