#include "provider/worker/state.h"

#include <limits>

#include "base/blocking_job.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/semver.h"
#include "config/all_configs.h"
#include "config/schedule.h"
#include "log_targets.h"
#include "vornlib/api.h"
#include "worker/client.h"
#include "worker/hand_off.h"

namespace provider::worker {

namespace asio = boost::asio;
using vornlib::messages::NodeStatus;

NextState next_state_now(WorkerState state, const base::Clock& clock) {
  return NextState{std::move(state), clock.now()};
}

NextState next_state_after(WorkerState state, base::Clock::Duration delay,
                           const base::Clock& clock) {
  return NextState{std::move(state), clock.now() + delay};
}

base::Clock::Duration time_since_last_run(const LastRunTable& last_run, StateKind kind,
                                          const base::Clock& clock) {
  auto found = last_run.began.find(kind);
  if (found == last_run.began.end()) return base::Clock::Duration::max();
  auto now = clock.now();
  if (now < found->second) return base::Clock::Duration::zero();
  return now - found->second;
}

bool capabilities_due(const LastRunTable& last_run, const base::Clock& clock) {
  if (!last_run.capabilities_reported) return true;
  return time_since_last_run(last_run, StateKind::UpdateCapabilities, clock) > kCapabilitiesMaxAge;
}

asio::awaitable<StepResult> validate_step(std::optional<WorkerClient> client, SharedWorker worker) {
  auto& clock = worker.clock();
  WorkerClient handle =
      client ? std::move(*client)
             : WorkerClient(vornlib::ApiClient(worker.executor(), worker.server_address(),
                                               worker.settings().http));
  const base::Version& own = vornlib::client_version();
  std::string app;
  {
    auto held = co_await worker.lock();
    app = held->app_name;
  }
  auto info = vornlib::messages::ClientInfo::for_this_machine(std::move(app), own.to_string());
  auto reply =
      co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                vornlib::validate_client(api_client_of(handle), std::move(info)));
  if (!reply) co_return next_state_now(Validate{std::move(handle)}, clock);
  if (!*reply) co_return ProviderError(reply->error());
  vornlib::messages::ClientRequirements requirements = std::move(**reply);

  if (requirements.update_required) {
    {
      auto held = co_await worker.lock();
      if (!requirements.update_package) {
        VORN_ERROR(kStateLog,
                   "Server requested client update, but no suitable update package found");
      } else {
        auto offered = base::Version::parse(requirements.update_package->version);
        if (!offered) co_return ProviderError(offered.error());
        if (held->update_package != requirements.update_package) {
          VORN_INFO(kStateLog, "Server requested client update: {} -> {}", own.to_string(),
                    offered->to_string());
          set_update_package(*held, std::move(requirements.update_package), true);
        }
      }
    }
    co_return next_state_after(Validate{std::move(handle)}, kUpdateRequiredDelay, clock);
  }

  if (requirements.update_package) {
    auto offered = base::Version::parse(requirements.update_package->version);
    if (!offered) co_return ProviderError(offered.error());
    if (*offered != own) {
      auto held = co_await worker.lock();
      if (held->update_package != requirements.update_package) {
        VORN_INFO(kStateLog, "Optional client update available: {} -> {}", own.to_string(),
                  offered->to_string());
        held->update_package = std::move(requirements.update_package);
      }
    }
  }
  co_return next_state_now(Connect{std::move(handle)}, clock);
}

asio::awaitable<StepResult> connect_step(WorkerClient client, const LastRunTable& last_run,
                                         SharedWorker worker) {
  auto& clock = worker.clock();
  auto connected = co_await connect(std::move(client), worker);
  if (!connected) co_return connected.error();
  if (!connected->node) co_return next_state_now(Connect{std::move(*connected->unfinished)}, clock);
  {
    auto held = co_await worker.lock();
    held->status = WorkerStatus::Connected;
  }
  if (capabilities_due(last_run, clock)) {
    co_return next_state_now(UpdateCapabilities{std::move(*connected->node)}, clock);
  }
  co_return next_state_now(Run{std::move(*connected->node)}, clock);
}

asio::awaitable<bool> is_active(SharedWorker worker) {
  auto& store = worker.config();
  auto configs = co_await store.lock();
  store.reload_without_waiting(configs, base::blocking_pool());
  bool enabled = false;
  {
    auto held = co_await worker.lock();
    enabled = held->enabled;
  }
  if (!enabled) co_return false;
  co_return config::schedule::is_active_now(configs->schedule.value, worker.clock());
}

// The node's status made `status`, within the stop grace. A status already reported
// sends nothing, so it is not raced against the grace: an idle node reports Ready at
// every poll, and the race would cost more than the rest of the report.
asio::awaitable<std::optional<base::Result<void, vornlib::VornLibError>>> report_status(
    NodeClient& client, NodeStatus status, const SharedWorker& worker) {
  if (client.status == status) co_return base::Result<void, vornlib::VornLibError>();
  auto sending = set_node_status(client, status);
  co_return co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                      std::move(sending));
}

asio::awaitable<StepResult> run_step(NodeClient client, SharedWorker worker) {
  auto& clock = worker.clock();
  if (!co_await is_active(worker)) {
    auto sent = co_await report_status(client, NodeStatus::Hibernated, worker);
    if (!sent) co_return next_state_now(Run{std::move(client)}, clock);
    if (!*sent) co_return ProviderError(sent->error());
    co_return next_state_after(Run{std::move(client)}, kInactiveDelay, clock);
  }
  auto sent = co_await report_status(client, NodeStatus::Ready, worker);
  if (!sent) co_return next_state_now(Run{std::move(client)}, clock);
  if (!*sent) co_return ProviderError(sent->error());

  auto polled =
      co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                vornlib::poll_command_queue(client.session, client.node_id));
  if (!polled) co_return next_state_now(Run{std::move(client)}, clock);
  if (!*polled) co_return ProviderError(polled->error());
  if (auto* unreadable = std::get_if<vornlib::UnreadableQueueReply>(&**polled)) {
    if (!unreadable->command_id) {
      VORN_ERROR(kStateLog, "Unreadable command queue reply, first 256 bytes: {}",
                 base::quoted(unreadable->head));
      co_return ProviderError(unreadable->decoding_error());
    }
    // The server has handed the command out: it waits for its result, so it gets one.
    VORN_ERROR(kStateLog, "Command {} cannot be read, answering it with an error: {}",
               *unreadable->command_id, unreadable->reason);
    {
      auto held = co_await worker.lock();
      co_await collect_finished_tasks(held->tasks);
      spawn_unreadable_command_task(*held, client.session, client.node_id, *unreadable->command_id,
                                    std::move(unreadable->reason),
                                    worker.services().run_command_task, worker.executor());
    }
    co_return next_state_now(Validate{WorkerClient(std::move(client))}, clock);
  }
  auto& context = std::get<vornlib::messages::CommandWithContextOptProto>(**polled).content.context;
  if (!context) {
    co_return next_state_after(Validate{WorkerClient(std::move(client))}, kIdleDelay, clock);
  }

  VORN_INFO(kStateLog, "Running command:\n{:#?}", *context);
  {
    auto held = co_await worker.lock();
    co_await collect_finished_tasks(held->tasks);
    spawn_command_task(*held, client.session, client.node_id, context->command_id,
                       context->bucket_id, std::move(context->node_name),
                       std::move(context->command), worker.services().run_command_task,
                       worker.executor());
  }
  co_return next_state_now(Validate{WorkerClient(std::move(client))}, clock);
}

namespace {

// One arm per state; overload resolution on the state makes the step exhaustive.
asio::awaitable<StepResult> step_arm(Validate s, const LastRunTable&, const SharedWorker& worker) {
  return validate_step(std::move(s.client), worker);
}

asio::awaitable<StepResult> step_arm(Connect s, const LastRunTable& last_run,
                                     const SharedWorker& worker) {
  return connect_step(std::move(s.client), last_run, worker);
}

asio::awaitable<StepResult> step_arm(UpdateCapabilities s, const LastRunTable& last_run,
                                     const SharedWorker& worker) {
  return worker.services().update_capabilities_step(std::move(s.client), last_run, worker);
}

asio::awaitable<StepResult> step_arm(Run s, const LastRunTable&, const SharedWorker& worker) {
  return run_step(std::move(s.client), worker);
}

}  // namespace

asio::awaitable<StepResult> step_state(const LastRunTable& last_run, WorkerState state,
                                       SharedWorker worker) {
  auto pick = [&](auto&& s) { return step_arm(std::move(s), last_run, worker); };
  auto stepping = std::visit(pick, std::move(state));
  co_return co_await std::move(stepping);
}

}  // namespace provider::worker
