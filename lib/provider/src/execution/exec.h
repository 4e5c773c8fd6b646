// Exec instances: a further process in a running container, with its own input, output
// and exit code.
//
//   auto id = co_await create_exec_instance(std::move(desc));
//   auto handle = co_await open_exec(*id);
//   auto code = co_await run_exec(std::move(*handle), session, bucket, detach, tty);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"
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
};

// The exec-create body, keys in the engine's order.
std::string exec_create_body(const vornlib::messages::ExecDesc& desc);

// POST /containers/{container}/exec, then open_exec on the new id; the id.
boost::asio::awaitable<base::Result<std::string, ProviderError>> create_exec_instance(
    vornlib::messages::ExecDesc desc, const EngineSettings& settings = {});

// A connection of its own and the exec's inspection (OpenStdin, OpenStdout, OpenStderr).
boost::asio::awaitable<base::Result<ExecHandle, ProviderError>> open_exec(
    std::string exec_id, const EngineSettings& settings = {});

// Starts the exec. Detached: nothing more, no exit code. Otherwise its input comes from
// "#stdin" (when the exec has an open input) and its output goes to "#stdout" and
// "#stderr"; at the end of "#stdin" the input is half-closed only without a terminal
// (with one the engine would end the output too), else left open until the process ends.
// The exit code then comes from one more inspection ("No exit code found for process"
// without one). A failed output forwarding does not fail the command, unless it left a
// key of the job incomplete, nor does a failed input, unless "#stdin" broke off before
// its end (`loses_job_data`): such a failure is the outcome, and no inspection follows.
// Pieces and end marks are delivered as `delivery` says.
boost::asio::awaitable<base::Result<std::optional<std::int64_t>, ProviderError>> run_exec(
    ExecHandle handle, vornlib::ApiSession session, std::uint64_t bucket_id, bool detach, bool tty,
    vornlib::DeliverySettings delivery = {});

}  // namespace provider::execution
