#include "provider/execution/command_task.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/stop.h"
#include "base/task.h"
#include "base/uuid.h"
#include "execution/executor.h"
#include "log_targets.h"
#include "provider/worker/worker.h"
#include "vornlib/api.h"
#include "vornlib/messages/queue.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::messages::CommandOutcome;
using vornlib::messages::CommandResult;
using vornlib::messages::DockerCommand;
using vornlib::messages::DockerCommandResult;

namespace {

// Clears the heartbeat's flag however the command task ends, so that a task that throws
// or is torn down does not leave its heartbeat beating.
struct StopHeartbeat {
  std::shared_ptr<std::atomic<bool>> keep_alive;
  ~StopHeartbeat() { keep_alive->store(false); }
};

// While `keep_alive` is true, one heartbeat, then a pause of `heartbeat_interval` (after
// success) or `heartbeat_retry` (after a failure). The flag is read before each beat only.
asio::awaitable<void> command_heartbeat_loop(vornlib::ApiSession session,
                                             std::shared_ptr<std::atomic<bool>> keep_alive,
                                             base::Uuid node_id, std::uint64_t command_id,
                                             CommandTaskSettings settings,
                                             std::shared_ptr<base::StopSignal> stop) {
  base::Clock& clock = settings.clock ? *settings.clock : base::real_clock();
  // Each beat and each pause gives way to a stop: a beat no longer matters then, and a
  // server that never answers must not hold the task beyond the stop bound.
  while (keep_alive->load() && !(stop && stop->requested())) {
    std::optional<base::Result<void, vornlib::VornLibError>> beat;
    auto send = [&]() -> asio::awaitable<void> {
      beat.emplace(co_await vornlib::put_command_heartbeat(session, node_id, command_id));
    };
    if (!co_await base::until_stop(stop.get(), base::StopAt::Request, send())) break;
    if (!*beat) VORN_ERROR(kSystemLog, "Error sending heartbeat: {}", beat->error().display());
    auto pause = clock.sleep_for(*beat ? settings.heartbeat_interval : settings.heartbeat_retry);
    if (!co_await base::until_stop(stop.get(), base::StopAt::Request, std::move(pause))) break;
  }
}

// One try of the result's submission. After a stop it may take only what is left of the
// stop bound: a try cut off there, or not begun because the bound has run out, fails
// as timed out.
asio::awaitable<base::Result<void, vornlib::VornLibError>> try_submit(
    const worker::CommandTask& task, const CommandOutcome& outcome) {
  auto submit =
      vornlib::submit_command_result(task.session, task.node_id, task.command_id, outcome);
  std::optional<base::Result<void, vornlib::VornLibError>> submitted;
  if (!task.stop || task.stop->time_left() > base::Clock::Duration::zero()) {
    submitted = co_await base::until_stop(task.stop.get(), base::StopAt::Bound, std::move(submit));
  }
  if (!submitted) {
    auto url = task.session.client.url_for("nodes/" + task.node_id.to_string() + "/commands/" +
                                           std::to_string(task.command_id) + "/result");
    vornlib::VornLibError timed_out(vornlib::timed_out_error(std::move(url)));
    co_return timed_out;
  }
  base::Result<void, vornlib::VornLibError> got = std::move(*submitted);
  co_return got;
}

// Runs the executor (or takes the reader's error of an unreadable command) and delivers
// its one result as the settings say.
asio::awaitable<worker::CommandTaskResult> execute_and_submit(const worker::CommandTask& task,
                                                              DockerCommand command,
                                                              const CommandTaskSettings& settings) {
  std::optional<CommandOutcome> outcome;
  if (task.unreadable) {
    outcome.emplace(CommandOutcome::err(*task.unreadable));
  } else {
    std::optional<base::Result<DockerCommandResult, ProviderError>> executed;
    std::exception_ptr thrown;
    try {
      if (settings.execute) {
        executed.emplace(co_await settings.execute(std::move(command), task));
      } else {
        executed.emplace(
            co_await execute_docker_command(std::move(command), task, settings.engine));
      }
    } catch (const std::exception& e) {
      thrown = std::current_exception();
      executed.emplace(ProviderError::job_execution_error(e.what()));
    } catch (...) {
      thrown = std::current_exception();
      executed.emplace(ProviderError::job_execution_error("unknown exception"));
    }
    if (thrown) {
      // A task being cancelled stops here, without a result, as one dropped at shut-down.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);
    }
    if (*executed) {
      outcome.emplace(CommandOutcome::ok(CommandResult{std::move(**executed)}));
    } else {
      std::string text = executed->error().display();
      VORN_INFO(kSystemLog, "Task failed with error: {}", text);
      outcome.emplace(CommandOutcome::err(std::move(text)));
    }
  }
  VORN_INFO(kSystemLog, "Submitting result: {:?}", *outcome);

  // From here the worker's end waits for this result, within the stop bound.
  std::optional<base::StopSignal::Delivery> delivering;
  if (task.stop) delivering.emplace(task.stop->begin_delivery());
  vornlib::DeliverySettings delivery = settings.result_delivery;
  if (!delivery.clock) delivery.clock = settings.clock;
  delivery.stop = task.stop.get();
  delivery.on_retry = [](const vornlib::VornLibError& error, base::Clock::Duration) {
    VORN_WARN(kSystemLog, "Failed to submit result, trying again: {}", error.display());
  };
  // A result is a PUT of one fixed body: the server holds one result however often it
  // arrives, so a try that went out whole without an answer is repeated as well.
  auto delivered = co_await vornlib::deliver([&] { return try_submit(task, *outcome); },
                                             vornlib::Resend::Always, std::move(delivery));
  if (!delivered) {
    ProviderError failed(delivered.error());
    co_return failed;
  }
  co_return worker::CommandTaskResult{};
}

}  // namespace

asio::awaitable<worker::CommandTaskResult> run_command_task_with(worker::CommandTask task,
                                                                 CommandTaskSettings settings) {
  if (!task.unreadable) {
    VORN_INFO(kSystemLog, "Running command {}:\n{:#?}", task.command_id, task.command);
  }
  VORN_INFO(kSystemLog, "Creating keep alive task");
  auto keep_alive = std::make_shared<std::atomic<bool>>(true);
  auto heartbeat = base::spawn(co_await asio::this_coro::executor,
                               command_heartbeat_loop(task.session, keep_alive, task.node_id,
                                                      task.command_id, settings, task.stop));
  StopHeartbeat stop{keep_alive};

  auto outcome = co_await execute_and_submit(task, task.command.docker.command, settings);

  VORN_INFO(kSystemLog, "Stopping task");
  keep_alive->store(false);
  auto joined = co_await heartbeat.join();
  if (!joined) co_return ProviderError(joined.error());
  co_return outcome;
}

asio::awaitable<worker::CommandTaskResult> run_command_task(worker::CommandTask task) {
  return run_command_task_with(std::move(task), CommandTaskSettings{});
}

worker::CommandRunner command_runner(CommandTaskSettings settings) {
  return [settings = std::move(settings)](worker::CommandTask task) {
    return run_command_task_with(std::move(task), settings);
  };
}

}  // namespace provider::execution
