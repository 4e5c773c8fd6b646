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

namespace {

// The state becomes `next`, made of the client the state held. The client is moved out
// before the state's case is replaced: `client` belongs to the case being left.
template <class Next>
void go_on(WorkerState& state, NodeClient& client) {
  Next next{std::move(client)};
  state.emplace<Next>(std::move(next));
}

void connect_next(WorkerState& state, WorkerClient& client) {
  Connect next{std::move(client)};
  state.emplace<Connect>(std::move(next));
}

void validate_next(WorkerState& state, NodeClient& client) {
  Validate next{std::optional<WorkerClient>(std::in_place, std::in_place_type<NodeClient>,
                                            std::move(client))};
  state.emplace<Validate>(std::move(next));
}

// The validation request of `client` with the worker's client information.
asio::awaitable<vornlib::ValidationRequest> validation_for(const vornlib::ApiClient& client,
                                                           const SharedWorker& worker) {
  std::string app;
  {
    auto held = co_await worker.lock();
    app = held->app_name;
  }
  auto info = vornlib::messages::ClientInfo::for_this_machine(
      std::move(app), vornlib::client_version().to_string());
  co_return vornlib::validation_request(client, info);
}

// The end of a Validate step whose reply names an update: Validate again 5 s later when
// it is required, else Connect. Apart from the step, whose coroutine frame, made at every
// poll, would otherwise hold all of it.
asio::awaitable<StepDue> take_requirements(vornlib::messages::ClientRequirements& requirements,
                                           WorkerClient& handle, WorkerState& state,
                                           SharedWorker worker) {
  auto& clock = worker.clock();
  const base::Version& own = vornlib::client_version();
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
    co_return clock.now() + kUpdateRequiredDelay;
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
  connect_next(state, handle);
  co_return clock.now();
}

asio::awaitable<void> mark_connected(const SharedWorker& worker) {
  auto held = co_await worker.lock();
  held->status = WorkerStatus::Connected;
}

// The state after a Connect step that has its node.
void go_on_connected(WorkerState& state, NodeClient& node, const LastRunTable& last_run,
                     const base::Clock& clock) {
  if (capabilities_due(last_run, clock)) {
    go_on<UpdateCapabilities>(state, node);
  } else {
    go_on<Run>(state, node);
  }
}

// The Connect step of a bare client: sign-in and registration.
asio::awaitable<StepDue> sign_in_step(Connect& s, WorkerState& state, const LastRunTable& last_run,
                                      SharedWorker worker) {
  auto& clock = worker.clock();
  auto connected = co_await connect(std::move(s.client), worker);
  if (!connected) co_return connected.error();
  if (!connected->node) {
    Connect again{std::move(*connected->unfinished)};
    state.emplace<Connect>(std::move(again));
    co_return clock.now();
  }
  co_await mark_connected(worker);
  go_on_connected(state, *connected->node, last_run, clock);
  co_return clock.now();
}

}  // namespace

asio::awaitable<StepDue> validate_step(Validate& s, WorkerState& state, SharedWorker worker) {
  auto& clock = worker.clock();
  if (!s.client) {
    s.client.emplace(std::in_place_type<vornlib::ApiClient>, worker.executor(),
                     worker.server_address(), worker.settings().http);
  }
  WorkerClient& handle = *s.client;
  // A node's session makes its request once; a bare client's is made for its only use.
  auto* node = std::get_if<NodeClient>(&handle);
  std::optional<vornlib::ValidationRequest> bare;
  auto& request = node != nullptr ? node->validation : bare;
  if (!request) request = co_await validation_for(api_client_of(handle), worker);
  auto reply = co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                         vornlib::validate_client(*request));
  if (!reply) co_return clock.now();
  if (!*reply) co_return ProviderError(reply->error());
  if ((*reply)->update_required || (*reply)->update_package) {
    co_return co_await take_requirements(**reply, handle, state, worker);
  }
  connect_next(state, handle);
  co_return clock.now();
}

asio::awaitable<StepDue> connect_step(Connect& s, WorkerState& state, const LastRunTable& last_run,
                                      SharedWorker worker) {
  auto* node = std::get_if<NodeClient>(&s.client);
  if (node == nullptr) co_return co_await sign_in_step(s, state, last_run, worker);
  // connect() would hand a registered node back as it is.
  co_await mark_connected(worker);
  go_on_connected(state, *node, last_run, worker.clock());
  co_return worker.clock().now();
}

asio::awaitable<bool> is_active(SharedWorker worker) {
  auto& store = worker.config();
  auto configs = co_await store.lock();
  store.reload_without_waiting(configs, base::blocking_pool(), worker.executor());
  bool enabled = false;
  {
    auto held = co_await worker.lock();
    enabled = held->enabled;
  }
  if (!enabled) co_return false;
  co_return config::schedule::is_active_now(configs->schedule.value, worker.clock());
}

// The node's status made `status`, one the server has not accepted from this client yet,
// within the stop grace. A status already reported sends nothing, so the step does not
// call this for it: an idle node reports Ready at every poll, and the race would cost
// more than the rest of the report.
asio::awaitable<std::optional<base::Result<void, vornlib::VornLibError>>> report_status(
    NodeClient& client, NodeStatus status, const SharedWorker& worker) {
  auto sending = set_node_status(client, status);
  co_return co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                      std::move(sending));
}

namespace {

// The command a poll got, started as a task, or answered with an error when it did not
// read; then Validate. Apart from the step, whose coroutine frame, made at every poll,
// would otherwise hold all of it.
asio::awaitable<StepDue> take_command(vornlib::QueueReply& polled, NodeClient& client,
                                      WorkerState& state, SharedWorker worker) {
  auto& clock = worker.clock();
  if (auto* unreadable = std::get_if<vornlib::UnreadableQueueReply>(&polled)) {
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
    validate_next(state, client);
    co_return clock.now();
  }
  auto& context = std::get<vornlib::messages::CommandWithContextOptProto>(polled).content.context;
  VORN_INFO(kStateLog, "Running command:\n{:#?}", *context);
  {
    auto held = co_await worker.lock();
    co_await collect_finished_tasks(held->tasks);
    spawn_command_task(*held, client.session, client.node_id, context->command_id,
                       context->bucket_id, std::move(context->node_name),
                       std::move(context->command), worker.services().run_command_task,
                       worker.executor());
  }
  validate_next(state, client);
  co_return clock.now();
}

// Whether a poll got no command.
bool no_command(const vornlib::QueueReply& polled) {
  const auto* read = std::get_if<vornlib::messages::CommandWithContextOptProto>(&polled);
  return read != nullptr && !read->content.context;
}

}  // namespace

asio::awaitable<StepDue> run_step(Run& s, WorkerState& state, SharedWorker worker) {
  auto& clock = worker.clock();
  NodeClient& client = s.client;
  const bool active = co_await is_active(worker);
  const NodeStatus status = active ? NodeStatus::Ready : NodeStatus::Hibernated;
  if (client.status != status) {
    auto sent = co_await report_status(client, status, worker);
    if (!sent) co_return clock.now();
    if (!*sent) co_return ProviderError(sent->error());
  }
  if (!active) co_return clock.now() + kInactiveDelay;

  if (!client.queue) client.queue = vornlib::queue_request(client.session, client.node_id);
  auto polled = co_await base::until_stop(&worker.stop_signal(), base::StopAt::Grace,
                                          vornlib::poll_command_queue(*client.queue));
  if (!polled) co_return clock.now();
  if (!*polled) co_return ProviderError(polled->error());
  if (no_command(**polled)) {
    validate_next(state, client);
    co_return clock.now() + kIdleDelay;
  }
  co_return co_await take_command(**polled, client, state, worker);
}

namespace {

// One arm per state; overload resolution on the state makes the step exhaustive.
asio::awaitable<StepDue> step_arm(Validate& s, WorkerState& state, const LastRunTable&,
                                  const SharedWorker& worker) {
  return validate_step(s, state, worker);
}

asio::awaitable<StepDue> step_arm(Connect& s, WorkerState& state, const LastRunTable& last_run,
                                  const SharedWorker& worker) {
  return connect_step(s, state, last_run, worker);
}

// The capability step comes from another subsystem, which takes the client and hands
// back the next state.
asio::awaitable<StepDue> step_arm(UpdateCapabilities& s, WorkerState& state,
                                  const LastRunTable& last_run, SharedWorker worker) {
  auto next =
      co_await worker.services().update_capabilities_step(std::move(s.client), last_run, worker);
  if (!next) co_return next.error();
  state = std::move(next->state);
  co_return next->due;
}

asio::awaitable<StepDue> step_arm(Run& s, WorkerState& state, const LastRunTable&,
                                  const SharedWorker& worker) {
  return run_step(s, state, worker);
}

}  // namespace

asio::awaitable<StepDue> step_state(const LastRunTable& last_run, WorkerState& state,
                                    const SharedWorker& worker) {
  return std::visit([&](auto& s) { return step_arm(s, state, last_run, worker); }, state);
}

}  // namespace provider::worker
