#include "execution/exec/exec.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "base/io_error.h"
#include "base/log.h"
#include "base/walled.h"
#include "engine/api.h"
#include "engine/request_bodies.h"
#include "execution/containers/container_reference.h"
#include "execution/containers/create.h"
#include "execution/exec/exec_watch.h"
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

// Whether the exec's process has stopped, asked once a write into its input failed: when
// it ended with the connection, it takes no more input; when the connection was cut, it
// runs on without what it was not given.
asio::awaitable<bool> stopped_after_failed_write(std::shared_ptr<ExecWatch> watch) {
  auto judging = watch->ended_with_connection();
  auto ended = co_await std::move(judging);
  const bool stopped = ended && *ended;
  co_return stopped;
}

// The exec's output forwarded (forward_output_streams), with one more failure: a stream
// that ends, at a frame's end or not, while the process runs on was cut short, and an
// exec's output cannot be read again. That is told at WARN, and fails naming the stream.
asio::awaitable<Done> forward_exec_output(engine::FrameReader frames,
                                          std::shared_ptr<ExecWatch> watch, std::string exec_id,
                                          std::string stream, JobBucket bucket, bool stdout,
                                          bool stderr) {
  OutputSink sink(std::move(bucket), stdout, stderr);
  auto copying = copy_frames(frames, sink);
  CopyEnd end = co_await std::move(copying);
  Done outcome = sink.outcome();
  if (end.how == CopyEnd::How::Failed) {
    ProviderError failed = stream_failed(stream, *end.error);
    if (outcome) outcome = std::move(failed);
  } else {
    auto judging = watch->ended_with_connection();
    auto ended = co_await std::move(judging);
    if (!ended) {
      if (outcome) {
        outcome =
            output_lost(fmt::format("{} ended, and whether its process ended with it cannot be "
                                    "told: {}",
                                    stream, ended.error().display()));
      }
    } else if (!*ended) {
      VORN_WARN(kExecLog, "{} ended while its process runs: an exec's output cannot be read again",
                stream);
      if (outcome) {
        outcome = output_lost(fmt::format(
            "{} was cut short: it ended while the process of exec '{}' runs", stream, exec_id));
      }
    } else if (end.how == CopyEnd::How::BrokeOff && outcome) {
      outcome = stream_failed(stream, *end.error);
    }
  }
  auto finishing = finish_forwarding(sink, std::move(outcome));
  co_return co_await std::move(finishing);
}

// The exec's input forwarded (forward_exec_stdin), failing as well when the watch on its
// process ended without seeing it end: its inspection kept failing, so the input may have
// been given up on while the process still wanted it.
asio::awaitable<Done> forward_exec_input(std::optional<vornlib::TaskStream> source,
                                         StdinTarget target, std::shared_ptr<ExecWatch> watch) {
  auto forwarding = forward_exec_stdin(std::move(source), std::move(target));
  Done outcome = co_await std::move(forwarding);
  if (auto failed = watch->failure(); failed && outcome) outcome = std::move(*failed);
  co_return outcome;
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
  auto executor = co_await asio::this_coro::executor;
  auto watch = ExecWatch::start(executor, handle.docker, handle.exec_id, handle.container_id,
                                std::move(attached->hang_up), streams);
  std::string input_stream = fmt::format("Input stream '#stdin' of exec '{}'", handle.exec_id);
  std::string output_stream = fmt::format("Output stream of exec '{}'", handle.exec_id);
  auto judge = [watch] { return stopped_after_failed_write(watch); };
  // At the end of "#stdin" the input is half-closed only without a terminal: with one the
  // engine would end the output too.
  StdinTarget target{std::move(attached->input), watch->stop(), !terminal, judge};
  ForwardingTasks forwarding;
  // The output's first: its failure tells what the job's owner is missing, and it ends the
  // input's forwarding, which would otherwise wait for the process's end.
  auto output = forward_exec_output(std::move(frames), watch, handle.exec_id, output_stream, bucket,
                                    handle.open_stdout, handle.open_stderr);
  forwarding.spawn(executor, output_stream, std::move(output), base::OnFailure::AbortRest);
  auto input = forward_exec_input(std::move(source), std::move(target), watch);
  forwarding.spawn(executor, input_stream, std::move(input));
  auto joining = forwarding.join();
  auto forwarded = co_await std::move(joining);
  if (!forwarded) co_return forwarded.error();

  auto asking = inspect_exec_retrying(handle.docker, handle.exec_id, streams);
  auto reply = co_await std::move(asking);
  if (!reply) co_return reply.error();
  if (reply->running || !reply->exit_code)
    co_return ProviderError::docker_api_unexpected_output("No exit code found for process");
  co_return R(*reply->exit_code);
}

}  // namespace provider::execution
