/*
 * Wraps each server call in a coroutine that builds an http::Request from an ApiClient or
 * ApiSession, sends it with client::send_checked or client::send_expecting_success along with a
 * status test and an error message, and then reads the reply. Signing in yields an ApiSession that
 * holds the client and a bearer token, and every later call here adds that token. Client
 * validation and queue polling come in two steps: a builder (validation_request, queue_request)
 * prepares a request, and an overload that takes it does the sending, so a caller can build the
 * request once and send it later. A queue reply that fails to parse is not an error but an
 * UnreadableQueueReply, which keeps the parse message, any command id found and the head of the
 * body.
 */
#include "vornlib/api.h"

#include "client/operation.h"
#include "json/reader.h"
#include "vornlib/buckets.h"

namespace vornlib {

namespace asio = boost::asio;
using client::StatusTest;

namespace {

// The reply read whole and parsed as T with T::from_json.
template <class T>
asio::awaitable<base::Result<T, VornLibError>> read_json(http::Response& response) {
  auto body = co_await response.bytes();
  if (!body) co_return VornLibError(body.error());
  // A parse failure becomes a decode error carrying only the parser's display text; the body
  // itself is not kept.
  auto value = T::from_json(*body);
  if (!value) co_return VornLibError(client::decode_error(value.error().display()));
  co_return std::move(*value);
}

// The sign-in reply: an object whose values are all texts; the last "token" counts.
json::Result<std::string> read_token(std::string_view body) {
  json::Reader reader(body);
  if (auto s = reader.begin_object(); !s) return s.error();
  std::optional<std::string> token;
  std::string key;
  // Every value must be a string, so a number or nested object under any key fails the whole
  // reply, not only one under "token"; for {"token":"a","token":"b"} the loop keeps "b".
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return more.error();
    if (!*more) break;
    auto value = reader.read_string();
    if (!value) return value.error();
    if (key == "token") token = std::move(*value);
  }
  if (auto s = reader.finish(); !s) return s.error();
  // An object without a "token" key, including {}, gives a missing-field error, which login turns
  // into a decode error.
  if (!token) return json::JsonError::missing_field("token");
  return std::move(*token);
}

// Joins with no separator, so rest must begin with '/': node_path(id, "/commands/queue") gives
// "/nodes/" + id.to_string() + "/commands/queue".
std::string node_path(const base::Uuid& node_id, std::string_view rest) {
  return "/nodes/" + node_id.to_string() + std::string(rest);
}

// For command 42 and rest "/heartbeat" the path is the node path followed by
// "/commands/42/heartbeat".
std::string command_path(const base::Uuid& node_id, std::uint64_t command_id,
                         std::string_view rest) {
  return node_path(node_id, "/commands/" + std::to_string(command_id) + std::string(rest));
}

}  // namespace

// One-shot form: builds the request and sends it straight away.
ApiResult<messages::ClientRequirements> validate_client(ApiClient client,
                                                        messages::ClientInfo info) {
  return validate_client(validation_request(client, info));
}

ValidationRequest validation_request(const ApiClient& client, const messages::ClientInfo& info) {
  http::Request request = client.post("/client/validate");
  request.json(info.to_json());
  return ValidationRequest{http::PreparedRequest(std::move(request))};
}

// Only an exact 200 passes here, unlike the StatusTest::Success used by the other calls.
ApiResult<messages::ClientRequirements> validate_client(ValidationRequest validation) {
  auto reply = co_await client::send_checked(validation.request, StatusTest::Exactly200,
                                             "Failed to validate client");
  if (!reply) co_return reply.error();
  co_return co_await read_json<messages::ClientRequirements>(*reply);
}

// The client is taken by value and moved into the returned ApiSession, so the session owns the
// client it signed in with.
ApiResult<ApiSession> login(ApiClient client, std::string email, std::string password) {
  http::Request request = client.post("/auth/login");
  request.json(messages::LoginUserProto{std::move(email), std::move(password)}.to_json());
  auto reply = co_await client::send_checked(std::move(request), StatusTest::Success,
                                             "Failed to authenticate");
  if (!reply) co_return reply.error();
  // Unlike read_json, the body is read with client::read_body and parsed by read_token rather than
  // by a from_json type.
  auto body = co_await client::read_body(*reply);
  if (!body) co_return body.error();
  auto token = read_token(*body);
  if (!token) co_return VornLibError(client::decode_error(token.error().display()));
  co_return ApiSession{std::move(client), std::move(*token)};
}

ApiResult<messages::RegisterNodeResponseProto> register_node(ApiSession session,
                                                             base::Uuid machine_id) {
  // Needs a session token; any success status is then parsed as a RegisterNodeResponseProto.
  http::Request request = session.client.post("/nodes/register");
  request.bearer_auth(session.token);
  request.json(messages::RegisterNodeRequestProto{machine_id}.to_json());
  auto reply = co_await client::send_checked(std::move(request), StatusTest::Success,
                                             "Failed to register or update node");
  if (!reply) co_return reply.error();
  co_return co_await read_json<messages::RegisterNodeResponseProto>(*reply);
}

namespace {
// At most this many bytes of an unparsable queue body are kept for diagnosis; a 100-byte body is
// kept whole.
constexpr std::size_t kUnreadableHead = 256;
}

// Gives the same kind of decode error read_json would have produced from the stored parse message.
VornLibError UnreadableQueueReply::decoding_error() const {
  return VornLibError(client::decode_error(reason));
}

ApiResult<QueueReply> poll_command_queue(ApiSession session, base::Uuid node_id) {
  return poll_command_queue(queue_request(session, node_id));
}

// Only builds the authenticated GET; the caller can hold the QueueRequest and poll with it later.
QueueRequest queue_request(const ApiSession& session, base::Uuid node_id) {
  http::Request request = session.client.get(node_path(node_id, "/commands/queue"));
  request.bearer_auth(session.token);
  return QueueRequest{http::PreparedRequest(std::move(request))};
}

namespace {

// A queue reply's body as read, or as it failed to read. Apart from the coroutine, whose
// frame would otherwise hold every value of it.
QueueReply queue_reply_of(std::string_view body) {
  auto read = messages::CommandWithContextOptProto::from_json(body);
  if (read) return std::move(*read);
  // command_id_of scans the raw body on its own, so a command id can still be reported when the
  // full parse failed.
  return UnreadableQueueReply{read.error().display(),
                              messages::CommandWithContextOptProto::command_id_of(body),
                              std::string(body.substr(0, kUnreadableHead))};
}

}  // namespace

// A transport or status failure is an error; a body that does not parse is still a success holding
// UnreadableQueueReply.
ApiResult<QueueReply> poll_command_queue(QueueRequest queue) {
  auto reply = co_await client::send_checked(queue.request, StatusTest::Success,
                                             "Failed to get command from queue");
  if (!reply) co_return reply.error();
  auto body = co_await client::read_body(*reply);
  if (!body) co_return body.error();
  co_return queue_reply_of(*body);
}

// Single-result form: folds an unreadable reply into a decode error, so the command id and body
// head are not passed on.
ApiResult<messages::CommandWithContextOptProto> get_command_from_queue(ApiSession session,
                                                                       base::Uuid node_id) {
  auto polled = co_await poll_command_queue(std::move(session), node_id);
  if (!polled) co_return polled.error();
  if (auto* unreadable = std::get_if<UnreadableQueueReply>(&*polled)) {
    VornLibError error = unreadable->decoding_error();
    co_return error;
  }
  // Once the unreadable case has returned, the reply is taken as the parsed command.
  messages::CommandWithContextOptProto read =
      std::get<messages::CommandWithContextOptProto>(std::move(*polled));
  co_return read;
}

ApiResult<void> update_node_status(ApiSession session, base::Uuid node_id,
                                   messages::NodeStatus status) {
  // The status goes out as its tagged JSON body; the call yields no value, only success or the
  // error.
  http::Request request = session.client.post(node_path(node_id, "/update-status"));
  request.bearer_auth(session.token);
  request.json(messages::NodeStatusProto{status}.to_json());
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to update node status");
}

ApiResult<void> update_node_capabilities(ApiSession session, base::Uuid node_id,
                                         messages::NodeCapabilities capabilities) {
  http::Request request = session.client.post(node_path(node_id, "/update-capabilities"));
  request.bearer_auth(session.token);
  request.json(messages::NodeCapabilitiesProto{std::move(capabilities)}.to_json());
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to update node capabilities");
}

ApiResult<void> put_command_heartbeat(ApiSession session, base::Uuid node_id,
                                      std::uint64_t command_id) {
  // The heartbeat is a bodiless PUT addressed by node and command id.
  http::Request request = session.client.put(command_path(node_id, command_id, "/heartbeat"));
  request.bearer_auth(session.token);
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to put command heartbeat");
}

ApiResult<void> submit_command_result(ApiSession session, base::Uuid node_id,
                                      std::uint64_t command_id, messages::CommandOutcome outcome) {
  http::Request request = session.client.put(command_path(node_id, command_id, "/result"));
  request.bearer_auth(session.token);
  request.json(messages::CommandResultProto{std::move(outcome)}.to_json());
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to submit command result");
}

ApiResult<messages::ListFiles> list_files(ApiSession session, std::uint64_t bucket_id,
                                          std::string key) {
  // The key is checked before any request is built, so "." or ".." fail without network traffic.
  if (auto key_ok = check_key(key); !key_ok) co_return key_ok.error();
  http::Request request = session.client.get(bucket_path(bucket_id, key) + "/list");
  request.bearer_auth(session.token);
  auto reply = co_await client::send_checked(std::move(request), StatusTest::Success,
                                             "Failed to list files");
  if (!reply) co_return reply.error();
  co_return co_await read_json<messages::ListFiles>(*reply);
}

}  // namespace vornlib
