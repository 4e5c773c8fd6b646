#include "worker/hand_off.h"

#include "base/log.h"
#include "base/task.h"
#include "log_targets.h"

namespace provider::worker {

namespace asio = boost::asio;

namespace {

// The runner is called inside the spawned task, so that a runner that throws before its
// first suspension is a failed join as well, not an exception in the Run step.
asio::awaitable<CommandTaskResult> run_task(CommandRunner runner, CommandTask task) {
  co_return co_await runner(std::move(task));
}

}  // namespace

asio::awaitable<void> collect_finished_tasks(std::deque<CommandTaskHandle>& tasks) {
  std::deque<CommandTaskHandle> kept;
  while (!tasks.empty()) {
    CommandTaskHandle handle = std::move(tasks.front());
    tasks.pop_front();
    if (!handle.is_finished()) {
      kept.push_back(std::move(handle));
      continue;
    }
    auto joined = co_await handle.join();
    if (!joined) {
      // A task that threw or was cancelled has failed like one that returned an error;
      // it must not cost the other handles or the command at hand.
      VORN_ERROR(kSystemLog, "Command failed with error: {}\n",
                 ProviderError(joined.error()).display());
    } else if (!*joined) {
      VORN_ERROR(kSystemLog, "Command failed with error: {}\n", joined->error().display());
    }
  }
  tasks = std::move(kept);
}

namespace {

void spawn_task(Worker& worker, CommandTask task, const CommandRunner& runner,
                const asio::any_io_executor& executor) {
  task.stop = worker.stop_signal;
  worker.tasks.push_back(base::spawn(executor, run_task(runner, std::move(task))));
}

}  // namespace

void spawn_command_task(Worker& worker, const vornlib::ApiSession& session,
                        const base::Uuid& node_id, std::uint64_t command_id,
                        std::uint64_t bucket_id, std::string node_name,
                        vornlib::messages::Command command, const CommandRunner& runner,
                        const asio::any_io_executor& executor) {
  CommandTask task{session, std::move(node_name), std::move(command),
                   node_id, command_id,           bucket_id};
  spawn_task(worker, std::move(task), runner, executor);
}

void spawn_unreadable_command_task(Worker& worker, const vornlib::ApiSession& session,
                                   const base::Uuid& node_id, std::uint64_t command_id,
                                   std::string error, const CommandRunner& runner,
                                   const asio::any_io_executor& executor) {
  CommandTask task{session, {}, {}, node_id, command_id, 0, std::move(error)};
  spawn_task(worker, std::move(task), runner, executor);
}

}  // namespace provider::worker
