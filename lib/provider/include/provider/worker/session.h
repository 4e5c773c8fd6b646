// The data of one node session: the node client, the client handle of the session
// states, the four states themselves and the dispatcher's table of when each kind of
// step last began.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <variant>

#include "base/clock.h"
#include "base/uuid.h"
#include "vornlib/api.h"
#include "vornlib/client.h"
#include "vornlib/messages/capabilities.h"
#include "vornlib/messages/session.h"

namespace provider::worker {

// The worker's handle on one registered node. One owner at a time: it moves from state
// to state and is never copied. Destroying it while `status` is not Offline logs ERROR
// "Application logic error - node status is not offline" (a moved-from client is
// silent). Not thread-safe; it belongs to the task that owns it.
class NodeClient {
 public:
  // A freshly registered node: status Hibernated, no capability report.
  NodeClient(vornlib::ApiSession session, base::Uuid node_id);
  NodeClient(NodeClient&& other) noexcept;
  NodeClient& operator=(NodeClient&& other) noexcept;
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;
  ~NodeClient();

  vornlib::ApiSession session;
  base::Uuid node_id;
  // The last status the server accepted from this client.
  vornlib::messages::NodeStatus status = vornlib::messages::NodeStatus::Hibernated;
  // The last capability report the server accepted in this session.
  std::optional<vornlib::messages::NodeCapabilities> capabilities;
  // The requests of an idle poll, made at the session's first poll and sent as they are
  // at every one after it: the validation (with the worker's client information) and the
  // queue read.
  std::optional<vornlib::ValidationRequest> validation;
  std::optional<vornlib::QueueRequest> queue;

 private:
  void drop_check() const;
  bool owns_ = true;
};

// The handle of the Validate and Connect states: a bare client (not signed in) or a
// signed-in, registered node.
using WorkerClient = std::variant<vornlib::ApiClient, NodeClient>;

// The ApiClient of a handle (the node's session's client for a NodeClient).
const vornlib::ApiClient& api_client_of(const WorkerClient& client);

// Check the version with the server; no handle before the first session exists.
struct Validate {
  std::optional<WorkerClient> client;
};
// Sign in and register, unless the handle already is a registered node.
struct Connect {
  WorkerClient client;
};
// Report the node's capabilities.
struct UpdateCapabilities {
  NodeClient client;
};
// Report the status and poll the command queue.
struct Run {
  NodeClient client;
};

using WorkerState = std::variant<Validate, Connect, UpdateCapabilities, Run>;

// One value per WorkerState case, whatever client the state carries.
enum class StateKind { Validate, Connect, UpdateCapabilities, Run };
StateKind kind_of(const WorkerState& state);
// "Validate", "Connect", "UpdateCapabilities", "Run".
const char* kind_name(StateKind kind);

// What the dispatcher remembers of earlier steps; steps only read it.
struct LastRunTable {
  // For each kind, the instant at which a step of that kind last began.
  std::map<StateKind, base::Clock::SteadyTime> began;
  // Whether the last UpdateCapabilities step succeeded; false until one has in this
  // process, so a new session after a failed report reports again at once.
  bool capabilities_reported = false;
};

// A step's success: the next state and the instant (monotonic clock) it is due.
struct NextState {
  WorkerState state;
  base::Clock::SteadyTime due;
};

}  // namespace provider::worker
