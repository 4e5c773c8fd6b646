#include "worker/dispatcher.h"

#include <algorithm>

#include "base/log.h"
#include "base/stop.h"
#include "log_targets.h"
#include "provider/worker/state.h"
#include "worker/client.h"

namespace provider::worker {

namespace asio = boost::asio;

namespace {

// The session of a state's node, kept aside while a step that may ignore the stop
// grace runs, so the node can still be reported Offline when the step is cut off.
struct NodeSnapshot {
  vornlib::ApiSession session;
  base::Uuid node_id;
};

std::optional<NodeSnapshot> snapshot_of(const WorkerState& s) {
  const NodeClient* node = nullptr;
  if (const auto* caps = std::get_if<UpdateCapabilities>(&s)) node = &caps->client;
  if (node == nullptr) return std::nullopt;
  return NodeSnapshot{node->session, node->node_id};
}

asio::awaitable<void> store_step(asio::awaitable<StepDue> step, std::optional<StepDue>& out) {
  out.emplace(co_await std::move(step));
}

}  // namespace

Dispatcher make_dispatcher(SharedWorker worker) {
  auto now = worker.clock().now();
  return Dispatcher{std::move(worker), {}, Validate{}, now};
}

std::optional<WorkerStatus> status_after_failure(const ProviderError& error) {
  const auto* lib = error.get_if<vornlib::VornLibError>();
  if (lib == nullptr) return std::nullopt;
  if (lib->http_error() != nullptr) return WorkerStatus::ServerUnreachable;
  if (const auto* server = lib->server_error(); server != nullptr && server->status_code == 401) {
    return WorkerStatus::Unauthorized;
  }
  return std::nullopt;
}

asio::awaitable<void> run_dispatcher(Dispatcher& d) {
  auto& clock = d.worker.clock();
  auto& stop = d.worker.stop_signal();
  for (;;) {
    if (clock.now() < d.next_run && !stop.requested()) {
      // One wait to the due instant: a stop ends it at once, so nothing needs to wake in
      // between to look. The sleep is a quiet wait: cut off, it costs no exception.
      auto due = stop.sleep_until(d.next_run);
      co_await std::move(due);
    }
    // `running` is cleared only by stop_worker, which requests the stop under the same
    // lock: the signal tells what the flag would, without taking the record's lock at
    // every step. It is looked at after the sleep, not before as well: a stop ends the
    // sleep at once, and one already asked for is not waited for at all.
    if (stop.requested()) break;
    if (clock.now() < d.next_run) continue;

    auto kind = kind_of(d.state);
    d.last_run.began[kind] = clock.now();
    std::optional<StepDue> result;
    if (kind == StateKind::UpdateCapabilities) {
      // This step comes from another subsystem: should it not give way at the stop
      // grace itself, it is cut off there and the node reported Offline from a copy of
      // its session.
      auto snapshot = snapshot_of(d.state);
      auto step = step_state(d.last_run, d.state, d.worker);
      auto guarded =
          base::until_stop(&stop, base::StopAt::Grace, store_step(std::move(step), result));
      const bool in_time = co_await std::move(guarded);
      // A step that ended in the very instant the grace ran out keeps its outcome.
      if (!in_time && !(result && *result)) {
        d.last_run.capabilities_reported = false;
        d.state = Validate{};
        if (snapshot) {
          NodeClient rescued(std::move(snapshot->session), snapshot->node_id);
          rescued.status = vornlib::messages::NodeStatus::Ready;
          co_await bring_node_offline(std::move(rescued), clock, stop.time_left());
        }
        break;
      }
      d.last_run.capabilities_reported = result->has_value();
    } else {
      result.emplace(co_await step_state(d.last_run, d.state, d.worker));
    }

    if (*result) {
      d.next_run = **result;
      continue;
    }
    // The session ends with the failed step: its client goes first, with its check.
    d.state = Validate{};
    const ProviderError& error = result->error();
    VORN_ERROR(kDispatcherLog, "Vorn worker error: {:?}", error);
    if (auto status = status_after_failure(error)) {
      auto held = co_await d.worker.lock();
      held->status = *status;
    }
    result.reset();
    d.next_run = clock.now() + kRestartDelay;
  }
  co_await stop_state(std::move(d.state), d.worker);
  d.state = Validate{};
}

namespace {

// One arm per state; overload resolution on the state makes the stop exhaustive.
asio::awaitable<void> stop_arm(Validate s, base::Clock& clock, base::Clock::Duration limit) {
  if (s.client) co_await stop_client(std::move(*s.client), clock, limit);
}

asio::awaitable<void> stop_arm(Connect s, base::Clock& clock, base::Clock::Duration limit) {
  co_await stop_client(std::move(s.client), clock, limit);
}

asio::awaitable<void> stop_arm(UpdateCapabilities s, base::Clock& clock,
                               base::Clock::Duration limit) {
  co_await bring_node_offline(std::move(s.client), clock, limit);
}

asio::awaitable<void> stop_arm(Run s, base::Clock& clock, base::Clock::Duration limit) {
  co_await bring_node_offline(std::move(s.client), clock, limit);
}

}  // namespace

asio::awaitable<void> stop_state(WorkerState s, const SharedWorker& worker) {
  auto& clock = worker.clock();
  // The report gets what the stop bound has left after the step that was in flight.
  auto limit = worker.stop_signal().time_left();
  auto pick = [&](auto&& state) { return stop_arm(std::move(state), clock, limit); };
  auto stopping = std::visit(pick, std::move(s));
  co_await std::move(stopping);
}

}  // namespace provider::worker
