// The Docker Engine connection of command execution: a new client for every use, none
// shared between commands.
//
//   auto docker = co_await connect_docker();   // DOCKER_HOST, 120 s, version negotiated
//   if (!docker) co_return docker.error();     // a ProviderError DockerApiError
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "engine/client.h"
#include "provider/error.h"
#include "vornlib/delivery.h"

namespace provider::execution {

// Where command execution finds the engine and keeps the containers' working
// directories, and how it delivers the job's keys. The defaults are the production ones;
// tests point them elsewhere.
struct EngineSettings {
  // The client's settings; none: Settings::from_environment() (DOCKER_HOST,
  // DOCKER_API_VERSION, at most API 1.44, 120 s on connecting, sending and the reply's
  // head, never on a streamed body or a hijacked connection).
  std::optional<engine::Settings> client;
  // The temporary directory the agent's private folder is made in; none: the system's
  // (TMPDIR, else /tmp).
  std::optional<std::filesystem::path> temp_dir;
  // How the pieces and end marks of the job's bucket keys reach the server through its
  // failures and outages (deliver_job_file_data, deliver_job_file_eof).
  vornlib::DeliverySettings bucket_delivery;
};

// A new client on the awaiting coroutine's executor. Sends nothing, so an engine that is
// not running shows only at the first request; fails (DockerApiError) only when the
// settings are unusable (a DOCKER_HOST that names no Unix socket, say).
boost::asio::awaitable<base::Result<engine::Client, ProviderError>> connect_docker(
    const EngineSettings& settings = {});

}  // namespace provider::execution
