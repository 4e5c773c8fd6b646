/*
 * Builds each engine API call as a Request and hands it to a Client, whose reply comes back read
 * whole, as a stream or as a connection taken over. `path_of` checks the reference through
 * `path_segment` and gives "/{collection}/{segment}{rest}". Its Result goes into `send`,
 * `send_streamed` or `send_upgraded` unopened, and each of them returns a failed path's error
 * without contacting the client. `read_reply` awaits such a call and decodes the body into a
 * record. `container_process_ids` first asks the client whether the engine is Podman, then picks
 * the `top` query and column from the answer.
 */
#include "engine/api.h"

#include <fmt/format.h>

#include <utility>

namespace engine {

namespace {

// "/{collection}/{reference}{rest}" with the reference as one path segment.
base::Result<std::string, EngineError> path_of(std::string_view collection,
                                               std::string_view reference,
                                               std::string_view rest = {}) {
  // A reference that `path_segment` refuses ends here with its error, so no request is ever built
  // from it.
  auto segment = path_segment(reference);
  if (!segment) return segment.error();
  std::string path;
  // The 2 is for the two "/" appended below, so ("containers", "abc", "/json") fits in one
  // allocation.
  path.reserve(collection.size() + segment->size() + rest.size() + 2);
  path.append("/").append(collection).append("/").append(*segment).append(rest);
  return path;
}

// The request, named before it is awaited (CONTRIBUTING.md, "co_await and temporaries").
Request request_of(Method method, std::string path, Query query = {},
                   std::optional<std::string> body = std::nullopt) {
  // Query and body are moved in, and an absent body stays nullopt.
  Request request{method, std::move(path)};
  request.query = std::move(query);
  request.body = std::move(body);
  return request;
}

// The path arrives still as a Result, so that callers can pass `path_of(...)` straight in and let
// this check it.
EngineResult<Response> send(Client& client, base::Result<std::string, EngineError> path,
                            Method method, Query query = {},
                            std::optional<std::string> body = std::nullopt) {
  if (!path) co_return path.error();
  Request request = request_of(method, std::move(*path), std::move(query), std::move(body));
  auto reply = co_await client.request(std::move(request));
  co_return std::move(reply);
}

// `asking`'s reply, when there is one, read into its record (replies.h) by `read`.
template <class T, class Read>
EngineResult<T> read_reply(EngineResult<Response> asking, Read read) {
  // Any failure of the exchange, including a refused path, passes through unchanged. `read` sees
  // only a successful reply's body, and its own Result becomes the result.
  auto reply = co_await std::move(asking);
  if (!reply) co_return reply.error();
  co_return read(std::move(reply->body));
}

EngineResult<StreamResponse> send_streamed(Client& client,
                                           base::Result<std::string, EngineError> path,
                                           Method method, Query query = {}) {
  if (!path) co_return path.error();
  Request request = request_of(method, std::move(*path), std::move(query));
  auto reply = co_await client.stream(std::move(request));
  co_return std::move(reply);
}

EngineResult<UpgradedConnection> send_upgraded(Client& client,
                                               base::Result<std::string, EngineError> path,
                                               Query query = {},
                                               std::optional<std::string> body = std::nullopt) {
  if (!path) co_return path.error();
  Request request = request_of(Method::Post, std::move(*path), std::move(query), std::move(body));
  auto reply = co_await client.upgrade(std::move(request));
  co_return std::move(reply);
}

}  // namespace

EngineResult<Response> system_info(Client& client) {
  // Fixed paths such as "/info" hold no reference, so they skip `path_of` and go in as already
  // valid Results.
  return send(client, std::string("/info"), Method::Get);
}

EngineResult<Response> image_inspect(Client& client, std::string_view name) {
  // The route is completed to "/images/{...}/json" only when `image_path` accepted the name;
  // otherwise its error goes to `send` as it stands.
  auto route = image_path(name);
  if (route) *route = "/images/" + *route + "/json";
  return send(client, std::move(route), Method::Get);
}

EngineResult<Response> image_commit(Client& client, Query query) {
  return send(client, std::string("/commit"), Method::Post, std::move(query));
}

// Built here rather than through `send_streamed` because it carries a header and, optionally, a
// text body.
EngineResult<StreamResponse> image_create(Client& client, Query query, std::string registry_auth,
                                          std::optional<std::string> body) {
  Request request = request_of(Method::Post, "/images/create", std::move(query));
  // The header is added on every call, with `registry_auth` exactly as given.
  request.headers.emplace_back("X-Registry-Auth", std::move(registry_auth));
  if (body) {
    request.body = std::move(body);
    // The content type is set only when there is a body to describe.
    request.content_type = "text/plain";
  }
  auto reply = co_await client.stream(std::move(request));
  co_return std::move(reply);
}

EngineResult<Response> container_create(Client& client, Query query, std::string config) {
  return send(client, std::string("/containers/create"), Method::Post, std::move(query),
              std::move(config));
}

// The label passed to `read_create_reply` is what sets this apart from `create_exec`, which reads
// the same kind of reply.
EngineResult<CreateReply> create_container(Client& client, Query query, std::string config) {
  return read_reply<CreateReply>(
      container_create(client, std::move(query), std::move(config)),
      [](std::string body) { return read_create_reply(body, "create reply"); });
}

EngineResult<Response> container_inspect(Client& client, std::string_view id) {
  return send(client, path_of("containers", id, "/json"), Method::Get);
}

EngineResult<ContainerInspection> inspect_container(Client& client, std::string_view id) {
  return read_reply<ContainerInspection>(container_inspect(client, id), read_container_inspection);
}

// The collection "libpod/containers" has a "/" of its own, giving "/libpod/containers/{id}/json".
// Only `id` is checked as a segment.
EngineResult<InspectedLogConfig> inspect_libpod_log_config(Client& client, std::string_view id) {
  return read_reply<InspectedLogConfig>(
      send(client, path_of("libpod/containers", id, "/json"), Method::Get),
      [](std::string body) { return read_libpod_log_config(body); });
}

EngineResult<Response> container_list(Client& client, Query query) {
  return send(client, std::string("/containers/json"), Method::Get, std::move(query));
}

EngineResult<ContainerList> list_containers(Client& client, Query query) {
  return read_reply<ContainerList>(container_list(client, std::move(query)), read_container_list);
}

EngineResult<Response> container_start(Client& client, std::string_view id) {
  return send(client, path_of("containers", id, "/start"), Method::Post);
}

// Streamed, so the call returns once the reply's head has arrived and the body is read later by
// the caller.
EngineResult<StreamResponse> container_wait(Client& client, std::string_view id, Query query) {
  return send_streamed(client, path_of("containers", id, "/wait"), Method::Post, std::move(query));
}

// Attach goes through an upgrade, a POST with no body, and yields the connection's raw halves.
EngineResult<UpgradedConnection> container_attach(Client& client, std::string_view id,
                                                  Query query) {
  return send_upgraded(client, path_of("containers", id, "/attach"), std::move(query));
}

EngineResult<Response> container_kill(Client& client, std::string_view id, Query query) {
  return send(client, path_of("containers", id, "/kill"), Method::Post, std::move(query));
}

EngineResult<Response> container_delete(Client& client, std::string_view id, Query query) {
  // With no `rest` the path is just "/containers/{id}".
  return send(client, path_of("containers", id), Method::Delete, std::move(query));
}

EngineResult<StreamResponse> container_logs(Client& client, std::string_view id, Query query) {
  return send_streamed(client, path_of("containers", id, "/logs"), Method::Get, std::move(query));
}

EngineResult<StreamResponse> container_archive(Client& client, std::string_view id, Query query) {
  return send_streamed(client, path_of("containers", id, "/archive"), Method::Get,
                       std::move(query));
}

// Built by hand because the body comes from `archive` rather than a string. The client sends
// exactly `size` bytes from it and fails when the reader yields more or fewer.
EngineResult<Response> put_container_archive(Client& client, std::string_view id, Query query,
                                             ByteReader& archive, std::uint64_t size) {
  auto path = path_of("containers", id, "/archive");
  if (!path) co_return path.error();
  Request request = request_of(Method::Put, std::move(*path), std::move(query));
  request.content_type = "application/x-tar";
  auto reply = co_await client.upload(std::move(request), archive, size);
  co_return std::move(reply);
}

EngineResult<Response> container_exec(Client& client, std::string_view id, std::string config) {
  // Exec creation takes no query, only the JSON `config` as body.
  return send(client, path_of("containers", id, "/exec"), Method::Post, {}, std::move(config));
}

EngineResult<CreateReply> create_exec(Client& client, std::string_view id, std::string config) {
  return read_reply<CreateReply>(
      container_exec(client, id, std::move(config)),
      [](std::string body) { return read_create_reply(body, "exec create reply"); });
}

// Same path as `exec_start`; this one reads the reply whole, while `exec_start` takes over the
// connection.
EngineResult<Response> exec_start_detached(Client& client, std::string_view id,
                                           std::string config) {
  return send(client, path_of("exec", id, "/start"), Method::Post, {}, std::move(config));
}

EngineResult<UpgradedConnection> exec_start(Client& client, std::string_view id,
                                            std::string config) {
  return send_upgraded(client, path_of("exec", id, "/start"), {}, std::move(config));
}

EngineResult<Response> exec_inspect(Client& client, std::string_view id) {
  return send(client, path_of("exec", id, "/json"), Method::Get);
}

EngineResult<ExecInspection> inspect_exec(Client& client, std::string_view id) {
  return read_reply<ExecInspection>(exec_inspect(client, id), read_exec_inspection);
}

EngineResult<Response> container_top(Client& client, std::string_view id, Query query) {
  return send(client, path_of("containers", id, "/top"), Method::Get, std::move(query));
}

EngineResult<std::optional<std::vector<std::int64_t>>> container_process_ids(Client& client,
                                                                             std::string_view id) {
  using Ids = std::optional<std::vector<std::int64_t>>;
  // The client learns this from reply heads and keeps the answer, so this may cost a ping only on
  // first use.
  auto telling = client.is_podman();
  auto podman = co_await std::move(telling);
  if (!podman) co_return podman.error();
  // Podman makes its default list by running `ps` inside the container, in the container's
  // own numbers, and lists nothing in an image without one; its own "hpid" column it reads
  // from the host's side.
  Query query;
  if (*podman) query.emplace_back("ps_args", "hpid");
  // The column read below must match the query: "HPID" when "hpid" was asked for, "PID" otherwise.
  const std::string_view title = *podman ? "HPID" : "PID";
  auto asking = container_top(client, id, std::move(query));
  auto reply = co_await std::move(asking);
  if (!reply) co_return reply.error();
  // A body of nothing but whitespace counts as no list at all, not as a reply that fails to
  // decode.
  if (reply->body.find_first_not_of(" \t\r\n") == std::string::npos) co_return Ids();
  auto ids = read_process_ids(reply->body, title);
  if (!ids) co_return ids.error();
  // `read_process_ids` yields nullopt when the titled column is missing, which is reported as a
  // decode error naming the column.
  if (!*ids) {
    co_return EngineError::decode(
        fmt::format("the container's process list has no \"{}\" column", title));
  }
  // An empty list is folded into nullopt as well, so callers see a single "no processes" case.
  if ((*ids)->empty()) co_return Ids();
  co_return std::move(*ids);
}

}  // namespace engine
