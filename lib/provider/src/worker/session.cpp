/*
 * Gives NodeClient move-only ownership of a session, with a check that the node was brought
 * Offline before its client goes away. It also maps worker states to kinds and names. owns_
 * follows the client through every move: the moved-from client stops owning, so only the last
 * holder's destruction or overwrite runs the check.
 */
#include "provider/worker/session.h"

#include "base/log.h"
#include "log_targets.h"

namespace provider::worker {

using vornlib::messages::NodeStatus;

NodeClient::NodeClient(vornlib::ApiSession s, base::Uuid id) : session(std::move(s)), node_id(id) {}

NodeClient::NodeClient(NodeClient&& other) noexcept
    : session(std::move(other.session)),
      node_id(other.node_id),
      status(other.status),
      capabilities(std::move(other.capabilities)),
      validation(std::move(other.validation)),
      queue(std::move(other.queue)),
      owns_(other.owns_) {
  // Clearing the flag keeps the moved-from shell's destructor from logging for a session it no
  // longer holds.
  other.owns_ = false;
}

NodeClient& NodeClient::operator=(NodeClient&& other) noexcept {
  if (this != &other) {
    // The client being overwritten is let go here, so its own Offline check runs before its
    // session is replaced.
    drop_check();
    session = std::move(other.session);
    node_id = other.node_id;
    status = other.status;
    capabilities = std::move(other.capabilities);
    validation = std::move(other.validation);
    queue = std::move(other.queue);
    owns_ = other.owns_;
    other.owns_ = false;
  }
  return *this;
}

NodeClient::~NodeClient() { drop_check(); }

void NodeClient::drop_check() const {
  if (owns_ && status != NodeStatus::Offline) {
    VORN_ERROR(kClientLog, "Application logic error - node status is not offline");
  }
}

const vornlib::ApiClient& api_client_of(const WorkerClient& client) {
  if (const auto* node = std::get_if<NodeClient>(&client)) return node->session.client;
  return std::get<vornlib::ApiClient>(client);
}

// The cast needs StateKind's values to follow the order of the variant's alternatives, Validate
// first and Run last.
StateKind kind_of(const WorkerState& state) { return static_cast<StateKind>(state.index()); }

const char* kind_name(StateKind kind) {
  switch (kind) {
    case StateKind::Validate:
      return "Validate";
    case StateKind::Connect:
      return "Connect";
    case StateKind::UpdateCapabilities:
      return "UpdateCapabilities";
    case StateKind::Run:
      return "Run";
  }
  // Reached only for a value outside the four named kinds.
  return "?";
}

}  // namespace provider::worker
