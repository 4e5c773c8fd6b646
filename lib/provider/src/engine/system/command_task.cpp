/*
 * Runs one command from the server. A heartbeat loop runs beside the task while the docker command
 * executes, and the result or error is turned into an outcome and submitted with retries. The
 * heartbeat is then stopped and joined. The loop and the task share an atomic flag: the task
 * clears it when it finishes, and StopHeartbeat also clears it if the task throws or is torn down.
 * Settings may supply their own execute function and clock; otherwise the docker executor and the
 * system clock are used.
 */
#include "provider/engine/system/command_task.h"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/task.h"
#include "provider/engine/system/executor.h"
#include "vornlib/api.h"
#include "vornlib/messages/queue.h"

namespace provider::engine::system {

namespace asio = boost::asio;
using vornlib::messages::CommandOutcome;
using vornlib::messages::CommandResult;
using vornlib::messages::DockerCommand;
using vornlib::messages::DockerCommandResult;

namespace {

constexpr std::string_view kLogTarget = "provider::engine::system";

// A submission worth trying again: it never reached the server, or the server failed
// with it. Any other refusal would be refused again.
bool worth_retrying(const vornlib::VornLibError& error) {
  // A transport failure is retried, and a server error is retried only with status 500 to 599, so
  // 503 is retried and 404 is not.
  if (error.kind() == vornlib::VornLibError::Kind::HttpError) return true;
  const auto* server = error.server_error();
  return server != nullptr && server->status_code >= 500 && server->status_code <= 599;
}

// Clears the heartbeat's flag however the command task ends, so that a task that throws
// or is torn down does not leave its heartbeat beating.
struct StopHeartbeat {
  std::shared_ptr<std::atomic<bool>> keep_alive;
  ~StopHeartbeat() { keep_alive->store(false); }
};

}  // namespace

asio::awaitable<void> command_heartbeat_loop(vornlib::ApiSession session,
                                             std::shared_ptr<std::atomic<bool>> keep_alive,
                                             base::Uuid node_id, std::uint64_t command_id,
                                             CommandTaskSettings settings) {
  base::Clock& clock = settings.clock ? *settings.clock : base::system_clock();
  // The flag is checked only between beats, so after it is cleared the loop can still finish one
  // sleep before it ends.
  while (keep_alive->load()) {
    auto beat = co_await vornlib::put_command_heartbeat(session, node_id, command_id);
    if (beat) {
      co_await clock.sleep_for(settings.heartbeat_interval);
    } else {
      VORN_ERROR(kLogTarget, "Error sending heartbeat: {}", beat.error().display());
      co_await clock.sleep_for(settings.heartbeat_retry);
    }
  }
}

asio::awaitable<CommandTaskResult> execute_and_submit(const CommandTask& task,
                                                      DockerCommand command,
                                                      const CommandTaskSettings& settings) {
  // The result is kept in an optional so that the error handling can await outside the catch
  // blocks, because co_await is not allowed inside a handler.
  std::optional<base::Result<DockerCommandResult, ProviderError>> executed;
  std::exception_ptr thrown;
  try {
    if (settings.execute) {
      executed.emplace(co_await settings.execute(std::move(command), task));
    } else {
      executed.emplace(co_await execute_docker_command(std::move(command), task, settings.engine));
    }
  } catch (const std::exception& e) {
    thrown = std::current_exception();
    executed.emplace(ProviderError::job_execution_error(e.what()));
  } catch (...) {
    thrown = std::current_exception();
    executed.emplace(ProviderError::job_execution_error("unknown exception"));
  }
  // An exception outside cancellation is not rethrown. It becomes a job execution error that is
  // submitted like any other failure.
  if (thrown) {
    // A task being cancelled stops here, without a result, as one dropped at shut-down.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);
  }

  std::optional<CommandOutcome> outcome;
  if (*executed) {
    outcome.emplace(CommandOutcome::ok(CommandResult{std::move(**executed)}));
  } else {
    std::string text = executed->error().display();
    VORN_INFO(kLogTarget, "Task failed with error: {}", text);
    outcome.emplace(CommandOutcome::err(std::move(text)));
  }
  VORN_INFO(kLogTarget, "Submitting result: {:?}", *outcome);

  base::Clock& clock = settings.clock ? *settings.clock : base::system_clock();
  // result_retry_delays sets both the number of retries and the waits. With two delays, attempt 0
  // fails and waits delays[0], attempt 1 fails and waits delays[1], and a failure at attempt 2
  // returns the error, so there are three tries in all.
  for (std::size_t attempt = 0;; ++attempt) {
    auto submitted = co_await vornlib::submit_command_result(task.session, task.node_id,
                                                             task.command_id, *outcome);
    if (submitted) co_return CommandTaskResult{};
    // An error that is not worth retrying returns at once, even when delays are left.
    if (attempt >= settings.result_retry_delays.size() || !worth_retrying(submitted.error())) {
      co_return ProviderError(submitted.error());
    }
    VORN_WARN(kLogTarget, "Failed to submit result, trying again: {}", submitted.error().display());
    co_await clock.sleep_for(settings.result_retry_delays[attempt]);
  }
}

asio::awaitable<CommandTaskResult> run_command_task_with(CommandTask task,
                                                         CommandTaskSettings settings) {
  VORN_INFO(kLogTarget, "Running command {}:\n{:#?}", task.command_id, task.command);
  VORN_INFO(kLogTarget, "Creating keep alive task");
  auto keep_alive = std::make_shared<std::atomic<bool>>(true);
  auto heartbeat = base::spawn(
      co_await asio::this_coro::executor,
      command_heartbeat_loop(task.session, keep_alive, task.node_id, task.command_id, settings));
  // Made after the spawn, so the flag is cleared on every way out of this function from here on.
  StopHeartbeat stop{keep_alive};

  auto outcome = co_await execute_and_submit(task, task.command.docker.command, settings);

  VORN_INFO(kLogTarget, "Stopping task");
  // The loop runs while the flag is set, so joining without clearing it first would never return.
  keep_alive->store(false);
  auto joined = co_await heartbeat.join();
  // A failed join replaces the outcome, even when the result was submitted.
  if (!joined) co_return ProviderError(joined.error());
  co_return outcome;
}

// Uses default settings, so it relies on the system clock and the docker executor.
asio::awaitable<CommandTaskResult> run_command_task(CommandTask task) {
  return run_command_task_with(std::move(task), CommandTaskSettings{});
}

CommandRunner command_runner(CommandTaskSettings settings) {
  // Each run receives a copy of the captured settings.
  return [settings = std::move(settings)](CommandTask task) {
    return run_command_task_with(std::move(task), settings);
  };
}

}  // namespace provider::engine::system
