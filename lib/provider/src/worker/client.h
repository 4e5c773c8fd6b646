// The node client's operations: status reports sent only when they change, the two
// ways of ending a session, and sign-in with registration.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "provider/error.h"
#include "provider/worker/session.h"
#include "vornlib/error.h"
#include "vornlib/messages/session.h"

namespace provider::worker {

class SharedWorker;

// Sends `status` unless it equals the client's last accepted one (then nothing at all);
// on success records it. A failure leaves `status` as it was.
boost::asio::awaitable<base::Result<void, vornlib::VornLibError>> set_node_status(
    NodeClient& client, vornlib::messages::NodeStatus status);

// Reports Offline once, bounded by `limit` on `clock`; a failure (a time-out included) is
// logged as ERROR "Failed to bring node offline: {}". The client is destroyed at the end
// (its drop check fires when the report failed). Never fails.
boost::asio::awaitable<void> bring_node_offline(NodeClient client, base::Clock& clock,
                                                base::Clock::Duration limit);

// A bare client is released; a node is brought offline.
boost::asio::awaitable<void> stop_client(WorkerClient client, base::Clock& clock,
                                         base::Clock::Duration limit);

// What `connect` made of the handle.
struct Connected {
  // The registered node; none when a stop cut the sign-in or the registration off.
  std::optional<NodeClient> node;
  // The handle to go on with when `node` is none.
  std::optional<WorkerClient> unfinished;
};

// The NodeClient of the handle: a Node handle is returned unchanged (no request);
// otherwise signs in with the configured credentials (environment overrides applied)
// on a new client for the worker's server address and registers the machine
// (VORN_MACHINE_ID when set, else the machine id). The store is locked only to read
// the credentials and to find the credentials file's path.
boost::asio::awaitable<base::Result<Connected, ProviderError>> connect(WorkerClient client,
                                                                       SharedWorker worker);

}  // namespace provider::worker
