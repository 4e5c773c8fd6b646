// One function per endpoint of the Docker Engine API that the agent (or a benchmark of
// it) calls, named after the engine's own operation. Each builds the endpoint's path
// (encoding every reference into one path segment, or an image name into its route),
// sends exactly one request through the client, never retries and logs nothing. A
// reference that cannot be encoded fails with InvalidReference before anything is sent;
// a failure status is the client's Status error. The replies stay as the client reads
// them (whole, streamed or upgraded), and beside the ones the agent reads stands the same
// call with the reply read into its record (replies.h), named verb first
// (`inspect_container` beside `container_inspect`).
//
// `GET /_ping` is the client's own: it negotiates the API version on the first request
// (Client::api_version).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/client.h"
#include "engine/encoding.h"
#include "engine/error.h"
#include "engine/replies.h"
#include "engine/stream.h"

namespace engine {

template <class T>
using EngineResult = boost::asio::awaitable<base::Result<T, EngineError>>;

// GET /info: the engine's facts about the machine.
EngineResult<Response> system_info(Client& client);

// GET /images/{name}/json: the image's record; a missing image is a 404 Status error.
EngineResult<Response> image_inspect(Client& client, std::string_view name);

// POST /commit (container, repo, tag, …) without a configuration: an image of the
// container's file system; the reply holds the image's Id.
EngineResult<Response> image_commit(Client& client, Query query);

// POST /images/create (fromImage, tag) with `registry_auth` as X-Registry-Auth: the pull's
// progress records, whose errors arrive inside the stream. A `body`, when given, goes as
// text/plain.
EngineResult<StreamResponse> image_create(Client& client, Query query, std::string registry_auth,
                                          std::optional<std::string> body = std::nullopt);

// POST /containers/create (name) with the container's configuration as JSON; the reply
// holds the new container's Id.
EngineResult<Response> container_create(Client& client, Query query, std::string config);

// The same, read (replies.h): the new container's Id.
EngineResult<CreateReply> create_container(Client& client, Query query, std::string config);

// GET /containers/{id}/json.
EngineResult<Response> container_inspect(Client& client, std::string_view id);

// The same, read (replies.h), with whether Podman answered.
EngineResult<ContainerInspection> inspect_container(Client& client, std::string_view id);

// GET /libpod/containers/{id}/json, Podman's own inspection, read for its log's settings
// (replies.h); the Docker Engine has no such endpoint (a 404 Status error).
EngineResult<InspectedLogConfig> inspect_libpod_log_config(Client& client, std::string_view id);

// GET /containers/json (all, filters, …): an array of container summaries.
EngineResult<Response> container_list(Client& client, Query query);

// The same, read (replies.h).
EngineResult<ContainerList> list_containers(Client& client, Query query);

// POST /containers/{id}/start.
EngineResult<Response> container_start(Client& client, std::string_view id);

// POST /containers/{id}/wait (condition), streamed: the head comes at once, the record
// only when the condition is met, so the request's time-out bounds only the head.
EngineResult<StreamResponse> container_wait(Client& client, std::string_view id, Query query = {});

// POST /containers/{id}/attach (stdin, stdout, stderr, stream): the hijacked connection.
EngineResult<UpgradedConnection> container_attach(Client& client, std::string_view id, Query query);

// POST /containers/{id}/kill (signal).
EngineResult<Response> container_kill(Client& client, std::string_view id, Query query = {});

// DELETE /containers/{id} (v, force, link).
EngineResult<Response> container_delete(Client& client, std::string_view id, Query query = {});

// GET /containers/{id}/logs (follow, stdout, stderr, since, until, timestamps, tail):
// output frames, framed by the container's terminal setting.
EngineResult<StreamResponse> container_logs(Client& client, std::string_view id, Query query);

// GET /containers/{id}/archive (path): a tar archive of the path, streamed.
EngineResult<StreamResponse> container_archive(Client& client, std::string_view id, Query query);

// PUT /containers/{id}/archive (path, noOverwriteDirNonDir) with a tar archive of exactly
// `size` bytes read from `archive` while it is sent (Client::upload).
EngineResult<Response> put_container_archive(Client& client, std::string_view id, Query query,
                                             ByteReader& archive, std::uint64_t size);

// POST /containers/{id}/exec with the exec's configuration as JSON; the reply holds the
// exec's Id.
EngineResult<Response> container_exec(Client& client, std::string_view id, std::string config);

// The same, read (replies.h): the new exec's Id.
EngineResult<CreateReply> create_exec(Client& client, std::string_view id, std::string config);

// POST /exec/{id}/start with `config` ({"Detach":…,"Tty":…}) for a detached exec: the
// engine answers once the exec has started.
EngineResult<Response> exec_start_detached(Client& client, std::string_view id, std::string config);

// The same for an attached exec: the hijacked connection carries its input and output.
EngineResult<UpgradedConnection> exec_start(Client& client, std::string_view id,
                                            std::string config);

// GET /exec/{id}/json: whether the exec runs and its exit code.
EngineResult<Response> exec_inspect(Client& client, std::string_view id);

// The same, read (replies.h): a reply that is not JSON is a Decode error.
EngineResult<ExecInspection> inspect_exec(Client& client, std::string_view id);

// GET /containers/{id}/top (ps_args): the container's processes as `ps` lists them.
EngineResult<Response> container_top(Client& client, std::string_view id, Query query = {});

// The container's processes as the engine's host numbers them (an exec inspection's
// "Pid"), read from the host's side, whatever the image holds: the "PID" column of the
// Docker Engine's default list, which its host's `ps` makes; from Podman
// (Client::is_podman), the "HPID" column of ps_args=hpid. A list without that column is a
// Decode error. None when the engine lists no process at all, which is no list of a
// running container (it has its first process): Podman answers so for a stopped one,
// where the Docker Engine refuses (a Status error, 409).
EngineResult<std::optional<std::vector<std::int64_t>>> container_process_ids(Client& client,
                                                                             std::string_view id);

}  // namespace engine
