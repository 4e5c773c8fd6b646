// One asynchronous operation per endpoint of the server API. Each sends exactly one
// request, never retries and logs nothing: a transport failure is HttpError, a status that
// fails the operation's test is the ServerError of error_from_response with the
// operation's context, and a JSON reply that does not read as its type is HttpError
// ("error decoding response body").
//
// Every operation can be cancelled through Asio's per-operation cancellation (the loser of
// `||`, or a cancellation slot bound to the awaiting coroutine); it then ends at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "base/uuid.h"
#include "vornlib/client.h"
#include "vornlib/messages.h"

namespace vornlib {

template <class T>
using ApiResult = boost::asio::awaitable<base::Result<T, VornLibError>>;

// POST /client/validate with the ClientInfo; only status 200 passes.
ApiResult<messages::ClientRequirements> validate_client(ApiClient client,
                                                        messages::ClientInfo info);

// The validation of `client` with `info`, made once to be sent at every poll as it is.
struct ValidationRequest {
  http::PreparedRequest request;
};
ValidationRequest validation_request(const ApiClient& client, const messages::ClientInfo& info);
// As validate_client, with the request made before.
ApiResult<messages::ClientRequirements> validate_client(ValidationRequest validation);

// POST /auth/login; the reply is an object of texts whose "token" entry (the last one if
// given twice) becomes the session's token.
ApiResult<ApiSession> login(ApiClient client, std::string email, std::string password);

// POST /nodes/register with the machine's UUID.
ApiResult<messages::RegisterNodeResponseProto> register_node(ApiSession session,
                                                             base::Uuid machine_id);

// GET /nodes/{node_id}/commands/queue: asks once; `context` is empty when no command waits.
ApiResult<messages::CommandWithContextOptProto> get_command_from_queue(ApiSession session,
                                                                       base::Uuid node_id);

// A queue reply that did not read as CommandWithContextOptProto. The server has handed
// its command out all the same, so the command is answered where it can still be named.
struct UnreadableQueueReply {
  // The reader's error text.
  std::string reason;
  // The command the reply holds, when its `command_id` still reads.
  std::optional<std::uint64_t> command_id;
  // The reply's first 256 bytes (a multi-byte character may be cut at the end).
  std::string head;

  // The "error decoding response body" that get_command_from_queue fails with.
  VornLibError decoding_error() const;
};

// What one poll of the queue got: the reply as read, or one that did not read.
using QueueReply = std::variant<messages::CommandWithContextOptProto, UnreadableQueueReply>;

// The same request as get_command_from_queue; a reply that does not read is handed back
// as UnreadableQueueReply instead of failing.
ApiResult<QueueReply> poll_command_queue(ApiSession session, base::Uuid node_id);

// The queue read of the node `node_id` in `session`, made once to be sent at every poll
// as it is.
struct QueueRequest {
  http::PreparedRequest request;
};
QueueRequest queue_request(const ApiSession& session, base::Uuid node_id);
// As poll_command_queue, with the request made before.
ApiResult<QueueReply> poll_command_queue(QueueRequest queue);

// POST /nodes/{node_id}/update-status.
ApiResult<void> update_node_status(ApiSession session, base::Uuid node_id,
                                   messages::NodeStatus status);

// POST /nodes/{node_id}/update-capabilities.
ApiResult<void> update_node_capabilities(ApiSession session, base::Uuid node_id,
                                         messages::NodeCapabilities capabilities);

// PUT /nodes/{node_id}/commands/{command_id}/heartbeat with no body.
ApiResult<void> put_command_heartbeat(ApiSession session, base::Uuid node_id,
                                      std::uint64_t command_id);

// PUT /nodes/{node_id}/commands/{command_id}/result. A status outside 200-299 is a
// ServerError ("Failed to submit command result"): the result was not taken.
ApiResult<void> submit_command_result(ApiSession session, base::Uuid node_id,
                                      std::uint64_t command_id, messages::CommandOutcome outcome);

}  // namespace vornlib
