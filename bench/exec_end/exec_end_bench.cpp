// The engine's lag in showing an attached exec ended whose process closed its streams as it
// exited: how the exec's inspection reads at the first look after its stream's end, and
// how long until it reads ended. The figure behind StreamSettings::exec_end_lag.
//
// Each round starts execs side by side in one container, in four shapes (with and without
// a terminal, with and without input), each writing some output and exiting; each reads
// its stream to the end and then asks the engine at once (GET /exec/{id}/json, and the
// container's processes from the host's side).
//
// Usage (engine.env of scripts/engine-up.sh or podman-up.sh in the environment; Podman's
// DOCKER_HOST for Podman):
//   exec_end_bench [rounds, default 50] [execs side by side, default 4]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../engine_call.h"
#include "base/run_time.h"
#include "base/task.h"
#include "engine/api.h"
#include "engine/client.h"
#include "json/reader.h"

namespace {

namespace asio = boost::asio;
using bench::env;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Shape {
  bool tty;
  bool input;
};

// One exec's figures.
struct Seen {
  bool first_ended = false;   // the first look after the end read ended
  bool first_listed = false;  // ... and its process was still among the container's
  double first_look_ms = 0;   // how long that look took
  double until_ended_ms = 0;  // from the end until a look read ended
  bool failed = false;
};

asio::awaitable<Seen> one_exec(engine::Client& client, std::string container, Shape shape) {
  Seen seen;
  std::string body =
      fmt::format(R"({{"AttachStdin":{},"AttachStdout":true,"AttachStderr":true,"Tty":{},)"
                  R"("Cmd":["sh","-c","{}seq 1 20000"]}})",
                  shape.input, shape.tty, shape.input ? "read l; echo $l; " : "");
  auto created = co_await engine::create_exec(client, container, body);
  if (!created) {
    fmt::print(stderr, "exec create: {}\n", created.error().display());
    seen.failed = true;
    co_return seen;
  }
  std::string start = fmt::format(R"({{"Detach":false,"Tty":{}}})", shape.tty);
  auto attached = co_await engine::exec_start(client, created->id, std::move(start));
  if (!attached) {
    fmt::print(stderr, "exec start: {}\n", attached.error().display());
    seen.failed = true;
    co_return seen;
  }
  if (shape.input) (void)co_await attached->input->write_all("abc\n");
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto n = co_await attached->output->read_some(buffer);
    if (!n || *n == 0) break;
  }
  const auto end = Clock::now();
  std::optional<std::int64_t> pid;
  for (bool first = true;; first = false) {
    const auto asked = Clock::now();
    auto state = co_await engine::inspect_exec(client, created->id);
    const auto read = Clock::now();
    if (!state) {
      seen.failed = true;
      co_return seen;
    }
    if (state->pid) pid = state->pid;
    if (first) {
      seen.first_look_ms = ms(read - asked);
      seen.first_ended = !state->running;
      if (!state->running && pid) {
        auto ids = co_await engine::container_process_ids(client, container);
        seen.first_listed =
            ids && *ids && std::find((*ids)->begin(), (*ids)->end(), *pid) != (*ids)->end();
      }
    }
    if (!state->running) {
      seen.until_ended_ms = ms(read - end);
      co_return seen;
    }
  }
}

// One exec on a client of its own.
asio::awaitable<Seen> exec_on_own_client(std::string container, Shape shape) {
  auto client = engine::Client::make(co_await asio::this_coro::executor,
                                     engine::Settings::from_environment().value());
  auto seeing = one_exec(*client, std::move(container), shape);
  co_return co_await std::move(seeing);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  const int side_by_side = argc > 2 ? std::atoi(argv[2]) : 4;
  base::RunTime run_time(1);
  auto engine = [&](auto call) { return bench::engine_call(run_time, std::move(call)); };

  const std::string image =
      env("TEST_IMAGE_NO_PS").empty() ? env("TEST_IMAGE") : env("TEST_IMAGE_NO_PS");
  std::string body = fmt::format(
      R"({{"Image":"{}","Cmd":["sleep","3600"],"HostConfig":{{"NetworkMode":"none"}}}})", image);
  auto created =
      engine([&](engine::Client& client) { return engine::container_create(client, {}, body); });
  if (!created) {
    fmt::print(stderr, "container create: {}\n", created.error().display());
    return 1;
  }
  const std::string container = json::parse(created->body).value().find("Id")->as_string();
  auto started =
      engine([&](engine::Client& client) { return engine::container_start(client, container); });
  if (!started) {
    fmt::print(stderr, "container start: {}\n", started.error().display());
    return 1;
  }

  const Shape shapes[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  std::vector<Seen> all;
  for (int r = 0; r < rounds; ++r) {
    std::vector<base::JoinHandle<Seen>> running;
    for (int i = 0; i < side_by_side; ++i) {
      running.push_back(
          base::spawn(run_time.executor(), exec_on_own_client(container, shapes[(r + i) % 4])));
    }
    for (auto& r : running) all.push_back(r.join_blocking().value());
  }
  (void)engine([&](engine::Client& client) {
    return engine::container_delete(client, container, {{"force", "true"}});
  });

  std::size_t failed = 0, ended = 0, listed = 0;
  std::vector<double> looks, untils;
  for (const auto& s : all) {
    if (s.failed) {
      ++failed;
      continue;
    }
    ended += s.first_ended;
    listed += s.first_listed;
    looks.push_back(s.first_look_ms);
    untils.push_back(s.until_ended_ms);
  }
  fmt::print(
      "{} execs ({} side by side, 4 shapes), {} failed: the first look after the stream's end "
      "read ended in {} of {}, its process still listed in {}; that look took p50 {:.1f} ms, "
      "p99 {:.1f} ms, max {:.1f} ms; ended read at most {:.1f} ms after the end\n",
      all.size(), side_by_side, failed, ended, looks.size(), listed, percentile(looks, 0.5),
      percentile(looks, 0.99), percentile(looks, 1.0), percentile(untils, 1.0));
  return ended == looks.size() && failed == 0 ? 0 : 1;
}
