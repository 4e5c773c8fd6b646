#include "execution/exec/exec.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/walled.h"
#include "engine/api.h"
#include "engine/request_bodies.h"
#include "execution/containers/container_reference.h"
#include "execution/containers/create.h"
#include "execution/streams/copy_frames.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/output_forwarding.h"
#include "execution/streams/output_sink.h"
#include "execution/streams/stdin_forwarding.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::ExecDesc;

namespace {

using Done = base::Result<void, ProviderError>;

asio::awaitable<base::Result<engine::ExecInspection, ProviderError>> inspect(
    engine::Client& docker, const std::string& exec_id) {
  auto asking = engine::inspect_exec(docker, exec_id);
  auto reply = co_await std::move(asking);
  if (!reply) co_return ProviderError(reply.error());
  co_return std::move(*reply);
}

// The exec's inspection, whose process id (when it names one) the handle keeps.
asio::awaitable<base::Result<engine::ExecInspection, ProviderError>> inspect(ExecHandle& handle) {
  auto asking = inspect(handle.docker, handle.exec_id);
  auto state = co_await std::move(asking);
  if (state && state->pid) handle.pid = *state->pid;
  co_return state;
}

// Ends when an inspection says the process no longer runs, or when one fails: the watch
// on the stop of the exec's process.
asio::awaitable<void> until_exited(std::shared_ptr<ExecHandle> handle, base::Clock::Duration pause,
                                   base::Clock& clock) {
  while (true) {
    auto asking = inspect(*handle);
    auto reply = co_await std::move(asking);
    if (!reply) {
      VORN_ERROR(kExecLog, "Failed to inspect exec: {}", reply.error().display());
      co_return;
    }
    if (!reply->running) co_return;
    auto sleeping = clock.sleep_for(pause);
    co_await std::move(sleeping);
  }
}

// Whether the exec's process still runs once its output stream has ended, looked at until
// `end_grace` has passed. The inspection alone cannot tell: an engine may report an exec
// ended when the client of its stream goes away (Podman does, a moment later, and names
// no process any more), while the process goes on. So a process the inspection calls ended
// still runs while its "Pid", as last named, is among the container's processes; a
// container that has no process list any more has stopped.
asio::awaitable<base::Result<bool, ProviderError>> process_runs(ExecHandle& handle,
                                                                const StreamSettings& streams) {
  base::Clock& clock = streams.clock_in_use();
  const auto deadline = clock.now() + streams.end_grace;
  while (true) {
    auto asking = inspect(handle);
    auto state = co_await std::move(asking);
    if (!state) co_return state.error();
    bool runs = state->running;
    if (!runs && handle.pid > 0 && !handle.container_id.empty()) {
      auto listing = engine::container_process_ids(handle.docker, handle.container_id);
      auto ids = co_await std::move(listing);
      if (ids) {
        runs = std::find(ids->begin(), ids->end(), handle.pid) != ids->end();
      } else if (ids.error().kind() != engine::EngineError::Kind::Status) {
        co_return ProviderError(ids.error());
      }
    }
    if (!runs || clock.now() + streams.poll_pause > deadline) co_return runs;
    auto sleeping = clock.sleep_for(streams.poll_pause);
    co_await std::move(sleeping);
  }
}

// Whether the exec's process has stopped, asked once a write into its input failed: only
// when that can be told.
asio::awaitable<bool> stopped_after_failed_write(std::shared_ptr<ExecHandle> handle,
                                                 StreamSettings streams) {
  auto looking = process_runs(*handle, streams);
  auto runs = co_await std::move(looking);
  co_return runs && !*runs;
}

// The exec's output forwarded (forward_output_streams), with one more failure: a stream
// that ends, at a frame's end or not, while the process runs on was cut short, and an
// exec's output cannot be read again. That is told at WARN, and fails naming the stream.
asio::awaitable<Done> forward_exec_output(engine::FrameReader frames,
                                          std::shared_ptr<ExecHandle> handle, std::string stream,
                                          JobBucket bucket, StreamSettings streams) {
  OutputSink sink(std::move(bucket), handle->open_stdout, handle->open_stderr);
  auto copying = copy_frames(frames, sink);
  CopyEnd end = co_await std::move(copying);
  Done outcome = sink.outcome();
  if (end.how == CopyEnd::How::Failed) {
    ProviderError failed = stream_failed(stream, *end.error);
    if (outcome) outcome = std::move(failed);
  } else {
    auto looking = process_runs(*handle, streams);
    auto runs = co_await std::move(looking);
    if (!runs) {
      if (outcome) {
        outcome =
            output_lost(fmt::format("{} ended, and whether its process runs on cannot be told: {}",
                                    stream, runs.error().display()));
      }
    } else if (*runs) {
      VORN_WARN(kExecLog, "{} ended while its process runs: an exec's output cannot be read again",
                stream);
      if (outcome) {
        outcome = output_lost(
            fmt::format("{} was cut short: it ended while the process of exec '{}' runs", stream,
                        handle->exec_id));
      }
    } else if (end.how == CopyEnd::How::BrokeOff && outcome) {
      outcome = stream_failed(stream, *end.error);
    }
  }
  auto finishing = finish_forwarding(sink, std::move(outcome));
  co_return co_await std::move(finishing);
}

}  // namespace

std::string exec_create_body(const ExecDesc& desc) {
  engine::ExecConfig config;
  config.attach_stdin = desc.attach_stdin;
  config.attach_stdout = desc.attach_stdout;
  config.attach_stderr = desc.attach_stderr;
  config.tty = desc.tty;
  for (const auto& [name, value] : desc.env) config.env.push_back(format_env_pair(name, value));
  config.cmd = desc.command;
  config.privileged = desc.privileged;
  config.user = desc.user;
  config.working_dir = desc.workdir;
  return config.to_json();
}

asio::awaitable<base::Result<std::string, ProviderError>> create_exec_instance(
    ExecDesc desc, const ExecutionSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  if (auto checked = check_container_reference(desc.container); !checked) {
    co_return checked.error();
  }
  std::string config = exec_create_body(desc);
  auto created = co_await engine::create_exec(*docker, desc.container, std::move(config));
  if (!created) co_return ProviderError(created.error());
  auto opened = co_await open_exec(created->id, settings);
  if (!opened) co_return opened.error();
  co_return std::move(created->id);
}

asio::awaitable<base::Result<ExecHandle, ProviderError>> open_exec(
    std::string exec_id, const ExecutionSettings& settings) {
  auto docker = co_await connect_docker(settings);
  if (!docker) co_return docker.error();
  auto reply = co_await inspect(*docker, exec_id);
  if (!reply) co_return reply.error();
  ExecHandle handle{std::move(*docker), std::move(exec_id), reply->open_stdin,  reply->open_stdout,
                    reply->open_stderr, reply->tty,         reply->container_id};
  if (reply->pid) handle.pid = *reply->pid;
  co_return handle;
}

asio::awaitable<base::Result<std::optional<std::int64_t>, ProviderError>> run_exec(
    ExecHandle handle, JobBucket bucket, bool detach, bool tty, StreamSettings streams) {
  using R = base::Result<std::optional<std::int64_t>, ProviderError>;
  std::string start = fmt::format(R"({{"Detach":{},"Tty":{},"OutputCapacity":null}})", detach, tty);
  if (detach) {
    auto started =
        co_await engine::exec_start_detached(handle.docker, handle.exec_id, std::move(start));
    if (!started) co_return ProviderError(started.error());
    co_return R(std::nullopt);
  }
  auto attached = co_await engine::exec_start(handle.docker, handle.exec_id, std::move(start));
  if (!attached) co_return ProviderError(attached.error());
  if (!attached->output || !attached->input) {
    co_return ProviderError::docker_api_unexpected_output("Failed to attach to exec");
  }

  std::optional<vornlib::TaskStream> source;
  if (handle.open_stdin) {
    auto opened = co_await bucket.open("#stdin");
    if (!opened) co_return ProviderError(opened.error());
    source.emplace(std::move(*opened));
  }

  // The engine frames the output by the exec's own terminal setting.
  const bool terminal = handle.tty.value_or(tty);
  engine::FrameReader frames(std::move(attached->output), terminal,
                             handle.docker.settings().max_frame_size);
  // Shared by the forwarders, which may outlive this frame when it is torn down.
  auto shared = std::make_shared<ExecHandle>(std::move(handle));
  auto executor = co_await asio::this_coro::executor;
  std::string input_stream = fmt::format("Input stream '#stdin' of exec '{}'", shared->exec_id);
  std::string output_stream = fmt::format("Output stream of exec '{}'", shared->exec_id);
  base::Clock& clock = streams.clock_in_use();
  auto stop =
      StopWatch::watching(executor, until_exited(shared, streams.poll_pause, clock), &clock);
  auto judge = [shared, streams] { return stopped_after_failed_write(shared, streams); };
  // At the end of "#stdin" the input is half-closed only without a terminal: with one the
  // engine would end the output too.
  StdinTarget target{std::move(attached->input), std::move(stop), !terminal, judge};
  ForwardingTasks forwarding;
  // The output's first: its failure tells what the job's owner is missing, and it ends the
  // input's forwarding, which would otherwise wait for the process's end.
  auto output = forward_exec_output(std::move(frames), shared, output_stream, bucket, streams);
  forwarding.spawn(executor, output_stream, std::move(output), base::OnFailure::AbortRest);
  auto input = forward_exec_stdin(std::move(source), std::move(target));
  forwarding.spawn(executor, input_stream, std::move(input));
  auto joining = forwarding.join();
  auto forwarded = co_await std::move(joining);
  if (!forwarded) co_return forwarded.error();

  auto reply = co_await inspect(shared->docker, shared->exec_id);
  if (!reply) co_return reply.error();
  if (reply->running || !reply->exit_code)
    co_return ProviderError::docker_api_unexpected_output("No exit code found for process");
  co_return R(*reply->exit_code);
}

}  // namespace provider::execution
