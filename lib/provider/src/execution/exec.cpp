/*
 * Creates exec instances in a container, inspects them and runs them attached or detached. An
 * attached run copies "#stdin" into the exec's input and its framed output into the bucket at the
 * same time, waits for both, then reads the exit code from one more inspection. The input side
 * spawns a watcher that inspects the exec every 10 ms until an exit code appears. The watcher
 * decides when the input loop stops and, with a terminal, how long the input stays open.
 */
#include "execution/exec.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/task.h"
#include "engine/api.h"
#include "execution/create.h"
#include "execution/forwarding.h"
#include "execution/reply.h"
#include "json/writer.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::ExecDesc;

namespace {

// The pause between two inspections that find the process still running.
constexpr auto kPollPause = std::chrono::milliseconds(10);

// Turns both an engine failure and a body that read_exec_inspect cannot parse into a
// ProviderError, so callers check only one result.
asio::awaitable<base::Result<ExecState, ProviderError>> inspect(engine::Client& docker,
                                                                const std::string& exec_id) {
  auto reply = co_await engine::exec_inspect(docker, exec_id);
  if (!reply) co_return ProviderError(reply.error());
  auto state = read_exec_inspect(reply->body);
  if (!state) co_return ProviderError(state.error());
  co_return std::move(*state);
}

// Ends when an inspection shows the process's exit code, or when one fails.
asio::awaitable<void> until_exited(engine::Client docker, std::string exec_id) {
  // A failed inspection ends the watch just as an exit does, so the input forwarding stops even
  // though the process may still run.
  while (true) {
    auto reply = co_await inspect(docker, exec_id);
    if (!reply) {
      VORN_ERROR(kExecLog, "Failed to inspect exec: {}", reply.error().display());
      co_return;
    }
    // Only the presence of an exit code counts as the end; the loop never reads a running flag.
    if (reply->exit_code) co_return;
    co_await base::system_clock().sleep_for(kPollPause);
  }
}

// Copies the stdin source (none: an exec without input) into the exec's input until the
// source ends or fails, a write fails, or the process has ended. Fails only when the
// source broke off before its end.
asio::awaitable<base::Result<void, ProviderError>> forward_exec_stdin(
    std::optional<vornlib::TaskStream> source, const ExecHandle& handle,
    std::unique_ptr<engine::ByteWriter> input, bool half_close) {
  // Only a source that broke off changes this outcome. A failed write, a clean end of the source
  // or the process's end all return it unchanged.
  base::Result<void, ProviderError> outcome;
  auto executor = co_await asio::this_coro::executor;
  // The watcher runs on this coroutine's executor and is held by abort_watcher until this frame
  // ends.
  auto watcher = base::spawn(executor, until_exited(handle.docker, handle.exec_id));
  AbortOnExit abort_watcher{watcher};
  bool exited = false;
  if (!source) {
    // The watch has no outcome of its own: it only tells when the process has ended.
    auto joined = co_await watcher.join();
    (void)joined;
    exited = true;
  }
  while (!exited) {
    // Three levels are unwrapped below. An empty outer value means the watcher finished first. An
    // error means the source failed. An empty inner value means the source ended. Otherwise it
    // holds bytes to write.
    auto piece = co_await next_unless_ended(*source, watcher);
    if (!piece) {
      exited = true;
      break;
    }
    if (!*piece) {
      VORN_ERROR(kExecLog, "STDIN finished with error: {}", piece->error().display());
      outcome = stdin_broke_off(piece->error());
      break;
    }
    if (!**piece) {
      VORN_INFO(kExecLog, "STDIN finished");
      break;
    }
    // A failed write is logged and stops forwarding, but it does not fail the outcome.
    auto written = co_await input->write_all(***piece);
    if (!written) {
      VORN_ERROR(kExecLog, "Failed to write to container STDIN stream: {}",
                 written.error().message());
      break;
    }
  }
  // The caller passes half_close as !terminal. The input is shut down on every way out of the
  // loop, including after the process has ended.
  if (half_close) {
    if (auto ec = input->shutdown()) {
      VORN_ERROR(kExecLog, "Failed to shutdown container STDIN stream: {}", ec.message());
    }
  } else if (!exited) {
    // With a terminal the engine ends the output when the input is shut down, so the input
    // stays open until the process has ended. The watch has no outcome of its own.
    auto joined = co_await watcher.join();
    (void)joined;
  }
  co_return outcome;
}

}  // namespace

std::string exec_create_body(const ExecDesc& desc) {
  json::Writer w;
  w.begin_object();
  w.key("AttachStdin");
  w.boolean(desc.attach_stdin);
  w.key("AttachStdout");
  w.boolean(desc.attach_stdout);
  w.key("AttachStderr");
  w.boolean(desc.attach_stderr);
  w.key("Tty");
  w.boolean(desc.tty);
  w.key("DetachKeys");
  w.null();
  w.key("Env");
  w.begin_array();
  for (const auto& [name, value] : desc.env) w.string(format_env_pair(name, value));
  w.end_array();
  w.key("Cmd");
  w.begin_array();
  for (const auto& arg : desc.command) w.string(arg);
  w.end_array();
  w.key("Privileged");
  w.boolean(desc.privileged);
  // Pairs each key with a pointer to its optional field. For example, user "root" with no workdir
  // writes "User":"root","WorkingDir":null.
  for (auto [key, value] :
       {std::pair{"User", &desc.user}, std::pair{"WorkingDir", &desc.workdir}}) {
    w.key(key);
    if (*value) {
      w.string(**value);
    } else {
      w.null();
    }
  }
  w.end_object();
  return std::move(w).take();
}

// The container reference is checked before any request is sent. The exec is then created and
// reopened through open_exec on a second connection. The id is returned only if that inspection
// succeeds, and the handle it builds is discarded.
asio::awaitable<base::Result<std::string, ProviderError>> create_exec_instance(
    ExecDesc desc, const EngineSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  if (auto checked = check_container_reference(desc.container); !checked) {
    co_return checked.error();
  }
  std::string config = exec_create_body(desc);
  auto reply = co_await engine::container_exec(*docker, desc.container, std::move(config));
  if (!reply) co_return ProviderError(reply.error());
  auto exec_id = id_of_reply(reply->body, "exec create reply");
  if (!exec_id) co_return ProviderError(exec_id.error());
  auto opened = co_await open_exec(*exec_id, settings);
  if (!opened) co_return opened.error();
  co_return std::move(*exec_id);
}

asio::awaitable<base::Result<ExecHandle, ProviderError>> open_exec(std::string exec_id,
                                                                   const EngineSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  auto reply = co_await inspect(*docker, exec_id);
  if (!reply) co_return reply.error();
  ExecHandle handle{std::move(*docker), std::move(exec_id), reply->open_stdin,
                    reply->open_stdout, reply->open_stderr, reply->tty};
  co_return handle;
}

asio::awaitable<base::Result<std::optional<std::int64_t>, ProviderError>> run_exec(
    ExecHandle handle, vornlib::ApiSession session, std::uint64_t bucket_id, bool detach, bool tty,
    vornlib::DeliverySettings delivery) {
  using R = base::Result<std::optional<std::int64_t>, ProviderError>;
  // The doubled braces are fmt escapes, and the bools print as true or false. For example, detach
  // false and tty true give {"Detach":false,"Tty":true,"OutputCapacity":null}.
  std::string start = fmt::format(R"({{"Detach":{},"Tty":{},"OutputCapacity":null}})", detach, tty);
  if (detach) {
    auto started =
        co_await engine::exec_start_detached(handle.docker, handle.exec_id, std::move(start));
    if (!started) co_return ProviderError(started.error());
    // A detached start succeeds with no exit code, because nothing waits for the process.
    co_return R(std::nullopt);
  }
  auto attached = co_await engine::exec_start(handle.docker, handle.exec_id, std::move(start));
  if (!attached) co_return ProviderError(attached.error());
  // Both halves are required because the input side writes and the output side reads, even when
  // the exec has no open stdin.
  if (!attached->output || !attached->input) {
    co_return ProviderError::docker_api_unexpected_output("Failed to attach to exec");
  }

  std::optional<vornlib::TaskStream> source;
  if (handle.open_stdin) {
    auto opened = co_await vornlib::get_task_stream_data(session, bucket_id, "#stdin");
    if (!opened) co_return ProviderError(opened.error());
    source.emplace(std::move(*opened));
  }

  // The engine frames the output by the exec's own terminal setting.
  const bool terminal = handle.tty.value_or(tty);
  // The exec's own inspected tty takes precedence. The caller's tty applies only when the
  // inspection gave none, since the wrong framing would misread the output.
  engine::FrameReader frames(std::move(attached->output), terminal,
                             handle.docker.settings().max_frame_size);
  auto executor = co_await asio::this_coro::executor;
  auto input_side =
      forward_exec_stdin(std::move(source), handle, std::move(attached->input), !terminal);
  auto output_side = forward_output_streams(
      std::move(frames), fmt::format("Output stream of exec '{}'", handle.exec_id), session,
      bucket_id, handle.open_stdout, handle.open_stderr, std::move(delivery));
  // wait_for_all lets both sides run to completion even if one finishes early. The completion
  // order is not used.
  auto [order, input_failure, input_result, output_failure, output_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(input_side), asio::deferred),
          asio::co_spawn(executor, std::move(output_side), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  // Exceptions thrown inside either coroutine are rethrown here, with the input side's first.
  if (input_failure) std::rethrow_exception(input_failure);
  if (output_failure) std::rethrow_exception(output_failure);
  // Any other failure of the forwarding is logged there and does not fail the command.
  if (!input_result) co_return input_result.error();
  // An output failure fails the command only when loses_job_data says job data was lost. Other
  // output failures were already logged.
  if (!output_result && loses_job_data(output_result.error())) {
    co_return output_result.error();
  }

  // A fresh inspection after both sides end supplies the exit code. A missing exit code is
  // reported as unexpected engine output.
  auto reply = co_await inspect(handle.docker, handle.exec_id);
  if (!reply) co_return reply.error();
  if (!reply->exit_code)
    co_return ProviderError::docker_api_unexpected_output("No exit code found for process");
  co_return R(*reply->exit_code);
}

}  // namespace provider::execution
