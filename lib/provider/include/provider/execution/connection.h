// The Docker Engine connection of command execution: a new client for every use, none
// shared between commands.
//
//   auto docker = co_await connect_docker();   // DOCKER_HOST, 120 s, version negotiated
//   if (!docker) co_return docker.error();     // a ProviderError DockerApiError
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "engine/client.h"
#include "provider/error.h"
#include "vornlib/delivery.h"

namespace provider::execution {

// How a container's or exec's output stream that ended is told from the end of its
// output, and how the engine is asked again meanwhile.
struct StreamSettings {
  // How much later than the moment its attach stream was seen to end a container's
  // engine may time its stop ("FinishedAt") when the stop ended the stream: a stop later
  // than that came after the stream's end, which was then cut. Both engines end the
  // stream only after the process has exited, at the time "FinishedAt" gives.
  base::Clock::Duration stop_lag = std::chrono::milliseconds(0);
  // A container whose attach stream ended and whose stop has not come within
  // `first_log_pause` has its processes looked at: one that still runs was cut, and its
  // log, read at once, is read again after a pause that doubles from `first_log_pause` up
  // to `log_pause_limit`, and at once when the container stops: each reading resumes
  // where the last one ended.
  base::Clock::Duration first_log_pause = std::chrono::seconds(5);
  base::Clock::Duration log_pause_limit = std::chrono::minutes(1);
  // How far before the last entry it has of each stream a reading resumed asks for the
  // log (since=). The engines log each stream's entries in the order of their times, so
  // that nothing before that entry is new; but Podman reads since= as a floating-point
  // number of seconds, which may round it past the entry's own time. What the overlap
  // gives again is checked against what was forwarded, and costs the engine its bytes.
  base::Clock::Duration log_overlap = std::chrono::milliseconds(1);
  // How often an exec's state is looked at while its streams run.
  base::Clock::Duration poll_pause = std::chrono::milliseconds(50);
  // The engine's lag in showing an exec ended whose process closed its streams as it
  // exited: an exec still shown running by a look sent this long (or longer) after its
  // connection's end was cut, however soon it ends after, and its output is lost (it cannot
  // be read again). None is allowed for: the Docker Engine 20.10 and Podman 4.3 both
  // record an exec's end before they close its connection, and the first look after that
  // end found the exec ended in every try (bench/exec_end). A look is made at the end
  // however long its answer takes; one sent earlier than this after it, that finds the
  // process running, is followed by another.
  base::Clock::Duration exec_end_lag = std::chrono::milliseconds(0);
  // A request of the output's reading again, or of the watch on the container's stop,
  // that cannot reach the engine (restarting, say) is tried again after waits doubling
  // from `first_retry` up to `max_retry`; none begins later than `give_up_after` after the
  // first.
  base::Clock::Duration first_retry = std::chrono::milliseconds(100);
  base::Clock::Duration max_retry = std::chrono::seconds(5);
  base::Clock::Duration give_up_after = std::chrono::minutes(2);
  // Every wait of these; null: the process's real clock (base::real_clock(), whose
  // readings and waits are monotonic). Must outlive them.
  base::Clock* clock = nullptr;

  base::Clock& clock_in_use() const { return clock ? *clock : base::real_clock(); }
};

// Where command execution finds the engine and keeps the containers' working
// directories, and how it delivers the job's keys. The defaults are the production ones;
// tests point them elsewhere.
struct ExecutionSettings {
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
  StreamSettings streams;
};

// A new client on the awaiting coroutine's executor. Sends nothing, so an engine that is
// not running shows only at the first request; fails (DockerApiError) only when the
// settings are unusable (a DOCKER_HOST that names no Unix socket, say).
boost::asio::awaitable<base::Result<engine::Client, ProviderError>> connect_docker(
    const ExecutionSettings& settings = {});

}  // namespace provider::execution
