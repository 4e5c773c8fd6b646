/*
 * Drives a container's run in four steps. attach_streams opens one attach connection, registers a
 * stop watch and spawns the input and output forwarding tasks into context.stream_tasks.
 * start_container sends the start and tells the watch. wait_for_exit joins those tasks, then reads
 * the exit code from a wait request, and cleanup_container removes the working directory and, if
 * auto_remove is set, the container. The order matters because the watch must exist before the
 * start, and both forwarders share the context's stop watch, input progress and connection.
 */
#include "execution/containers/start.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <variant>

#include "base/log.h"
#include "engine/api.h"
#include "execution/blocking.h"
#include "execution/streams/container_output.h"
#include "execution/streams/input_progress.h"
#include "execution/streams/stdin_forwarding.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Done = base::Result<void, ProviderError>;

}  // namespace

asio::awaitable<Done> attach_streams(ContainerContext& context, const JobBucket& bucket,
                                     const StreamSettings& streams) {
  const bool output = context.attach.attach_stdout || context.attach.attach_stderr;
  // With nothing attached, no request is sent and no stop watch is made, so start_container then
  // only sends the start.
  if (!context.attach.attach_stdin && !output) {
    VORN_TRACE(kContainerLog, "Container {} attaches no stream: nothing to attach to",
               context.container);
    co_return Done{};
  }
  VORN_TRACE(kContainerLog,
             "Attaching to container {}:\n  stdin: {}\n  stdout: {}\n  stderr: {}\n  stream: true\n"
             "  logs: unset\n  detach_keys: unset",
             context.container, engine::flag_text(context.attach.attach_stdin),
             engine::flag_text(context.attach.attach_stdout),
             engine::flag_text(context.attach.attach_stderr));

  engine::Query attach = context.attach.attach_query();
  auto attached =
      co_await engine::container_attach(context.docker, context.container, std::move(attach));
  if (!attached) co_return ProviderError(attached.error());

  // Registered before the start request goes out, so it cannot miss a short-lived
  // container, and it ends only when this run of the container has stopped.
  auto watching = StopWatch::start(context.docker, context.container, streams);
  auto watch = co_await std::move(watching);
  if (!watch) co_return watch.error();
  // The watch is kept in the context so that start_container can tell it the start went out and
  // both forwarders see the same watch.
  context.stop_watch = *watch;

  auto executor = co_await asio::this_coro::executor;
  // This stays null without stdin, so the output forwarder then gets no input progress.
  std::shared_ptr<InputProgress> progress;
  if (context.attach.attach_stdin) {
    progress = std::make_shared<InputProgress>();
    bool half_close = half_close_ends_input(context.tty, context.attach.stdin_once);
    auto forwarding =
        forward_container_stdin(bucket, std::move(attached->input), context.stop_watch, half_close,
                                progress, context.docker, context.container, streams);
    context.stream_tasks.spawn(
        executor, fmt::format("Input stream '#stdin' of container '{}'", context.container),
        std::move(forwarding));
  }
  if (output) {
    // A terminal container's output is a single unframed stream, so the reader is given
    // context.tty to know whether to split frames.
    engine::FrameReader frames(std::move(attached->output), context.tty,
                               context.docker.settings().max_frame_size);
    ContainerOutput container{context.docker,
                              context.container,
                              context.tty,
                              context.never_started,
                              context.stop_watch,
                              progress,
                              std::move(attached->hang_up),
                              streams,
                              context.log_config};
    std::string stream = fmt::format("Output stream of container '{}'", context.container);
    auto forwarding =
        forward_container_output(std::move(frames), std::move(container), stream, bucket,
                                 context.attach.attach_stdout, context.attach.attach_stderr);
    context.stream_tasks.spawn(executor, std::move(stream), std::move(forwarding));
  }
  co_return Done{};
}

asio::awaitable<Done> start_container(ContainerContext& context) {
  auto started = co_await engine::container_start(context.docker, context.container);
  if (!started) co_return ProviderError(started.error());
  if (context.stop_watch) context.stop_watch->started();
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
  std::optional<std::variant<engine::WaitReply, engine::EngineError>> last;
  // Every record is read and only the last outcome is kept, whether a reply or a parse failure. A
  // read error ends the loop as the last outcome, and an empty record marks the normal end.
  while (true) {
    auto record = co_await records.next();
    if (!record) {
      last = record.error();
      break;
    }
    if (!*record) break;
    auto parsed = engine::read_wait_reply(**record);
    if (parsed) {
      last = *parsed;
    } else {
      last = parsed.error();
    }
  }
  if (!last) co_return ProviderError::docker_api_container_wait_exit_error("No result from wait");
  if (auto* failure = std::get_if<engine::EngineError>(&*last)) co_return ProviderError(*failure);
  const auto& w = std::get<engine::WaitReply>(*last);
  // An error reply with a message and a positive status falls through to return the code. For
  // example, has_error with status 0 is refused, while status 2 with a message logs and returns 2.
  if (w.has_error && (!w.message || w.status_code <= 0)) {
    co_return ProviderError::docker_api_container_wait_exit_error(w.message);
  }
  if (w.status_code > 0) VORN_ERROR(kContainerLog, "Error from wait: {}", w.status_code);
  co_return w.status_code;
}

}  // namespace

asio::awaitable<base::Result<std::int64_t, ProviderError>> wait_for_exit(
    ContainerContext& context) {
  // The tasks are joined first, and the wait is awaited even when a task failed, so any failure is
  // returned only after the container has stopped.
  auto joining = context.stream_tasks.join();
  auto forwarded = co_await std::move(joining);
  auto code = co_await exit_code_of_wait(context);
  // A forwarding failure takes precedence over both the exit code and a wait failure.
  if (!forwarded) co_return forwarded.error();
  co_return code;
}

asio::awaitable<Done> cleanup_container(ContainerContext& context) {
  VORN_INFO(kContainerLog, "Removing temporary working directory '{}'", context.work_dir.string());
  auto remove_job = [dir = context.work_dir]() -> base::Result<bool, base::IoError> {
    std::error_code ec;
    auto removed = fs::remove_all(dir, ec);
    if (ec) return base::IoError(ec, dir.string());
    // A count of 0 means the directory was already gone, which is reported as ENOENT; the
    // container is then not deleted even with auto_remove set.
    if (removed == 0)
      return base::IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                           dir.string());
    return true;
  };
  auto removed = co_await run_blocking<bool>(std::move(remove_job));
  if (!removed) co_return ProviderError(removed.error());
  if (context.auto_remove) {
    VORN_INFO(kContainerLog, "Removing container '{}'", context.container);
    // The delete uses the engine's default query, unlike the explicit query in remove_container.
    auto deleted = co_await engine::container_delete(context.docker, context.container);
    if (!deleted) co_return ProviderError(deleted.error());
  }
  co_return Done{};
}

}  // namespace provider::execution
