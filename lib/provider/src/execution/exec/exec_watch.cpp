#include "execution/exec/exec_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/race.h"
#include "base/run_time.h"
#include "engine/api.h"
#include "execution/containers/container_processes.h"
#include "execution/engine_retry.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

using Verdict = base::Result<bool, ProviderError>;

struct ExecWatch::State {
  explicit State(engine::Client client) : docker(std::move(client)) {}

  engine::Client docker;
  std::string exec_id;
  std::string container_id;
  std::shared_ptr<const engine::HangUpProbe> hang_up;
  StreamSettings settings;

  // Set once, each with its event: when the connection's end was first known, and the
  // answer to ended_with_connection().
  base::Event closed;
  base::Event decided;
  mutable std::mutex mutex;  // guards the three below
  std::optional<base::Clock::SteadyTime> closed_at;
  std::optional<Verdict> verdict;
  std::optional<ProviderError> failure;

  base::Clock& clock() const { return settings.clock_in_use(); }

  // Notes the connection's end as known now, unless it was before; when it was first known.
  base::Clock::SteadyTime note_closed() {
    std::lock_guard lock(mutex);
    if (!closed_at) {
      closed_at = clock().now();
      closed.set();
    }
    return *closed_at;
  }
  std::optional<base::Clock::SteadyTime> closed_since() {
    if (hang_up && hang_up->hung_up()) return note_closed();
    std::lock_guard lock(mutex);
    return closed_at;
  }
  void decide(Verdict answer) {
    std::lock_guard lock(mutex);
    if (verdict) return;
    verdict = std::move(answer);
    decided.set();
  }
  bool is_decided() const {
    std::lock_guard lock(mutex);
    return verdict.has_value();
  }
};

namespace {

using State = ExecWatch::State;

// Whether `pid` is among the processes of the exec's container.
asio::awaitable<base::Result<bool, ProviderError>> among_processes(State& s, std::int64_t pid) {
  auto listing = container_processes(s.docker, s.container_id, s.settings);
  auto ids = co_await std::move(listing);
  if (!ids) co_return ids.error();
  co_return std::find(ids->begin(), ids->end(), pid) != ids->end();
}

// What one look saw: whether the process runs, and the exit code the inspection gave.
struct Seen {
  bool runs = false;
  std::optional<std::int64_t> exit_code;
};

// One look: whether the process runs, as the exec's inspection says and, once it says the
// exec ended, as the container's processes say. The Docker Engine calls an exec ended (126)
// as soon as the client of its stream has gone, while its process goes on; Podman names no
// process once it calls the exec ended. So the PID is the last one an inspection named.
asio::awaitable<base::Result<Seen, ProviderError>> look_at_process(State& s, std::int64_t& pid) {
  auto asking = inspect_exec_retrying(s.docker, s.exec_id, s.settings);
  auto state = co_await std::move(asking);
  if (!state) co_return state.error();
  if (state->pid) pid = *state->pid;
  Seen seen{state->running, state->exit_code};
  if (seen.runs || pid <= 0 || s.container_id.empty()) co_return seen;
  auto looking = among_processes(s, pid);
  auto listed = co_await std::move(looking);
  if (!listed) co_return listed.error();
  seen.runs = *listed;
  co_return seen;
}

// The answer once the process was seen ended: it ended with the connection, unless the
// connection's end was known by then and the Docker Engine gave 126, which it also gives an
// exec it ended because its connection broke (with a terminal it then hangs the process
// up): that cannot be told from the process's own 126. A 126 of an exec that never had a
// process (`pid` 0: its command could not be started, as when the image lacks it) is the
// engine's own answer, which its output stream explains.
asio::awaitable<Verdict> verdict_on_end(State& s, std::optional<std::int64_t> exit_code,
                                        std::int64_t pid) {
  if (exit_code != 126 || pid <= 0 || !s.closed_since()) co_return true;
  auto telling = s.docker.is_podman();
  auto podman = co_await std::move(telling);
  if (podman && *podman) co_return true;
  co_return ProviderError::docker_api_unexpected_output(fmt::format(
      "the Docker Engine ended exec '{}' with 126, which it gives an exec whose connection broke",
      s.exec_id));
}

// The watching task: looks, with a pause between, until one shows the process ended or
// fails; once the connection's end is known, the look then and those within
// `exec_end_lag` decide whether the process ended with it.
asio::awaitable<void> watch_process(std::shared_ptr<State> s) {
  base::Clock& clock = s->clock();
  const auto lag = s->settings.exec_end_lag;
  std::int64_t pid = 0;
  while (true) {
    auto closed_at = s->closed_since();
    const auto sent = clock.now();
    auto looking = look_at_process(*s, pid);
    auto seen = co_await std::move(looking);
    if (!seen) {
      VORN_ERROR(kExecLog, "Failed to inspect exec: {}", seen.error().display());
      {
        std::lock_guard lock(s->mutex);
        s->failure = seen.error();
      }
      s->decide(seen.error());
      co_return;
    }
    if (!seen->runs) {
      auto judging = verdict_on_end(*s, seen->exit_code, pid);
      auto answer = co_await std::move(judging);
      s->decide(std::move(answer));
      co_return;
    }
    if (closed_at && sent >= *closed_at + lag) s->decide(false);
    if (!closed_at) {
      // The connection's end, when a forwarder meets it, cuts the pause short.
      auto pausing =
          base::race(clock.sleep_for_quietly(s->settings.poll_pause), s->closed.wait_quietly());
      (void)co_await std::move(pausing);
      continue;
    }
    auto pause = s->settings.poll_pause;
    if (!s->is_decided()) pause = std::min(pause, *closed_at + lag - clock.now());
    auto sleeping = clock.sleep_for(std::max(pause, base::Clock::Duration::zero()));
    co_await std::move(sleeping);
  }
}

}  // namespace

asio::awaitable<base::Result<engine::ExecInspection, ProviderError>> inspect_exec_retrying(
    engine::Client& docker, const std::string& exec_id, const StreamSettings& settings) {
  auto asking = retrying_engine<engine::ExecInspection>(
      [&] { return engine::inspect_exec(docker, exec_id); }, settings);
  auto reply = co_await std::move(asking);
  if (!reply) co_return ProviderError(reply.error());
  co_return std::move(*reply);
}

std::shared_ptr<ExecWatch> ExecWatch::start(const asio::any_io_executor& executor,
                                            engine::Client docker, std::string exec_id,
                                            std::string container_id,
                                            std::shared_ptr<const engine::HangUpProbe> hang_up,
                                            StreamSettings settings) {
  auto state = std::make_shared<State>(std::move(docker));
  state->exec_id = std::move(exec_id);
  state->container_id = std::move(container_id);
  state->hang_up = std::move(hang_up);
  state->settings = std::move(settings);
  base::Clock& clock = state->clock();
  auto stop = StopWatch::watching(executor, watch_process(state), &clock);
  return std::shared_ptr<ExecWatch>(new ExecWatch(std::move(state), std::move(stop)));
}

ExecWatch::~ExecWatch() = default;

asio::awaitable<Verdict> ExecWatch::ended_with_connection() {
  auto state = state_;
  auto stop = stop_;
  state->note_closed();
  if (!state->is_decided()) {
    // A watch that ended without an answer (cancelled, say) gives none either.
    auto waiting = base::race(state->decided.wait_quietly(), stop->wait());
    (void)co_await std::move(waiting);
  }
  std::lock_guard lock(state->mutex);
  if (state->verdict) co_return *state->verdict;
  co_return ProviderError(engine::EngineError::decode(
      fmt::format("the watch on the process of exec '{}' ended before it told", state->exec_id)));
}

std::optional<ProviderError> ExecWatch::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

}  // namespace provider::execution
