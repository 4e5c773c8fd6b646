// Handing a command to a task of its own, and collecting the tasks that have finished.
// Only the worker's Run step uses these, with the shared worker record locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <string>

#include "base/uuid.h"
#include "provider/worker/services.h"
#include "provider/worker/worker.h"
#include "vornlib/client.h"
#include "vornlib/messages/command.h"

namespace provider::worker {

// Takes every finished task from `tasks` in order: success is dropped silently; a task's
// error, and a failed join (the task threw or was cancelled), are each logged as ERROR
// "Command failed with error: {}\n". Unfinished handles stay, in their order. Never
// waits for a running task and never fails.
boost::asio::awaitable<void> collect_finished_tasks(std::deque<CommandTaskHandle>& tasks);

// Starts `runner` with a CommandTask built from a copy of `session`, the node id, the
// command and the worker's stop signal on `executor`, and appends its handle to
// `worker.tasks`. Never waits, never fails.
void spawn_command_task(Worker& worker, const vornlib::ApiSession& session,
                        const base::Uuid& node_id, std::uint64_t command_id,
                        std::uint64_t bucket_id, std::string node_name,
                        vornlib::messages::Command command, const CommandRunner& runner,
                        const boost::asio::any_io_executor& executor);

// The same for a queued command that did not read: the task answers it with the reader's
// error text as its Err result.
void spawn_unreadable_command_task(Worker& worker, const vornlib::ApiSession& session,
                                   const base::Uuid& node_id, std::uint64_t command_id,
                                   std::string error, const CommandRunner& runner,
                                   const boost::asio::any_io_executor& executor);

}  // namespace provider::worker
