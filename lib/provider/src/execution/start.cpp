/*
 * Drives a created container through its run, with all three functions sharing one
 * ContainerContext. attach_streams opens the attach connection and spawns the forwarding tasks
 * into context.stream_tasks. wait_for_exit joins those tasks, resets the set, and then reads the
 * exit code from a wait request. cleanup_container removes the working directory, then the
 * container too when auto_remove is set.
 */
#include "execution/start.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include "base/log.h"
#include "base/task.h"
#include "engine/api.h"
#include "execution/blocking.h"
#include "execution/forwarding.h"
#include "execution/reply.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Done = base::Result<void, ProviderError>;

std::string_view flag_text(bool b) { return b ? "true" : "false"; }

}  // namespace

asio::awaitable<Done> attach_streams(ContainerContext& context, const vornlib::ApiSession& session,
                                     std::uint64_t bucket_id,
                                     const vornlib::DeliverySettings& delivery) {
  VORN_TRACE(kContainerLog,
             "Attaching to container {}:\n  stdin: {}\n  stdout: {}\n  stderr: {}\n  stream: true\n"
             "  logs: unset\n  detach_keys: unset",
             context.container, flag_text(context.attach_stdin), flag_text(context.attach_stdout),
             flag_text(context.attach_stderr));

  // The flag texts here are the same ones the trace above prints.
  engine::Query attach = {{"stdin", std::string(flag_text(context.attach_stdin))},
                          {"stdout", std::string(flag_text(context.attach_stdout))},
                          {"stderr", std::string(flag_text(context.attach_stderr))},
                          {"stream", "true"}};
  auto attached =
      co_await engine::container_attach(context.docker, context.container, std::move(attach));
  // An attach failure returns before any forwarding task is spawned, so stream_tasks stays
  // unchanged.
  if (!attached) co_return ProviderError(attached.error());

  auto executor = co_await asio::this_coro::executor;
  if (context.attach_stdin) {
    // Registered before the start request goes out, so it cannot miss a short-lived
    // container, and it ends only when this run of the container has stopped.
    engine::Query wait = {{"condition", "next-exit"}};
    auto stopped =
        co_await engine::container_wait(context.docker, context.container, std::move(wait));
    if (!stopped) co_return ProviderError(stopped.error());
    bool half_close = half_close_ends_input(context.tty, context.stdin_once);
    auto forwarding = forward_container_stdin(session, bucket_id, std::move(attached->input),
                                              std::move(stopped->body), half_close, delivery);
    // The input task takes the "next-exit" wait's body, so that wait stays open as the task's stop
    // signal.
    context.stream_tasks.add(base::spawn(executor, std::move(forwarding)));
  }
  if (context.attach_stdout || context.attach_stderr) {
    // The reader is told whether a tty is in use, since that decides how the attach output is laid
    // out.
    engine::FrameReader frames(std::move(attached->output), context.tty,
                               context.docker.settings().max_frame_size);
    auto forwarding = forward_output_streams(
        std::move(frames), fmt::format("Output stream of container '{}'", context.container),
        session, bucket_id, context.attach_stdout, context.attach_stderr, delivery);
    context.stream_tasks.add(base::spawn(executor, std::move(forwarding)));
  }
  co_return Done{};
}

namespace {

// The engine's wait (default condition) and the exit code of its last reply.
asio::awaitable<base::Result<std::int64_t, ProviderError>> exit_code_of_wait(
    ContainerContext& context) {
  // Streamed: the reply's head comes at once and its one record only when the container
  // has stopped, so the request's time-out bounds nothing but the head.
  auto reply = co_await engine::container_wait(context.docker, context.container);
  if (!reply) co_return ProviderError(reply.error());
  engine::JsonRecordReader records(std::move(reply->body));
  // Holds only the outcome of the last record read. For example, a good reply followed by a read
  // error leaves the error, and the good reply is dropped.
  std::optional<std::variant<WaitReply, engine::EngineError>> last;
  while (true) {
    auto record = co_await records.next();
    if (!record) {
      last = record.error();
      break;
    }
    // An empty record marks the end of the wait's stream.
    if (!*record) break;
    auto parsed = read_wait_reply(**record);
    if (parsed) {
      last = *parsed;
    } else {
      last = parsed.error();
    }
  }
  if (!last) co_return ProviderError::docker_api_container_wait_exit_error("No result from wait");
  if (auto* failure = std::get_if<engine::EngineError>(&*last)) co_return ProviderError(*failure);
  const auto& w = std::get<WaitReply>(*last);
  // An error reply with a message and code 3 passes this check, is logged below and returns 3. An
  // error reply with code 0, or with any code but no message, is a wait exit error.
  if (w.has_error && (!w.message || w.status_code <= 0)) {
    co_return ProviderError::docker_api_container_wait_exit_error(w.message);
  }
  if (w.status_code > 0) VORN_ERROR(kContainerLog, "Error from wait: {}", w.status_code);
  co_return w.status_code;
}

}  // namespace

asio::awaitable<base::Result<std::int64_t, ProviderError>> wait_for_exit(
    ContainerContext& context) {
  std::optional<ProviderError> lost;
  for (auto& handle : context.stream_tasks.handles()) {
    auto ended = co_await handle.join();
    // Every handle is joined, even after a failure. A join that succeeds but carries a failed task
    // result is kept only if it is the first failure that loses job data.
    if (ended && !*ended && !lost && loses_job_data(ended->error())) lost = ended->error();
  }
  context.stream_tasks = StreamTasks();
  // Awaited even when a task already lost data, so that failure is returned only after the
  // container has stopped.
  auto code = co_await exit_code_of_wait(context);
  if (lost) co_return *lost;
  co_return code;
}

asio::awaitable<Done> cleanup_container(ContainerContext& context) {
  VORN_INFO(kContainerLog, "Removing temporary working directory '{}'", context.work_dir.string());
  // Captures a copy of work_dir, so the removal does not read `context` while it runs.
  auto remove_job = [dir = context.work_dir]() -> base::Result<bool, base::IoError> {
    std::error_code ec;
    auto removed = fs::remove_all(dir, ec);
    if (ec) return base::IoError(ec, dir.string());
    // remove_all returns 0 when the path does not exist. That case becomes an error here, so a
    // missing directory returns before the container is deleted.
    if (removed == 0)
      return base::IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                           dir.string());
    return true;
  };
  auto removed = co_await run_blocking<bool>(std::move(remove_job));
  if (!removed) co_return ProviderError(removed.error());
  if (context.auto_remove) {
    VORN_INFO(kContainerLog, "Removing container '{}'", context.container);
    auto deleted = co_await engine::container_delete(context.docker, context.container);
    if (!deleted) co_return ProviderError(deleted.error());
  }
  co_return Done{};
}

}  // namespace provider::execution
