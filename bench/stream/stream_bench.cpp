// A container writing a large output to stdout in 64 KiB blocks, carried once through the
// agent's attach and forwarding (one upload per output frame) to the fake server, and
// once through the docker CLI's attach of the same engine to /dev/null.
//
// Reports both throughputs, the frame sizes the server received, whether every byte came
// in order (compared byte for byte with the expected stream as it arrives, so nothing is
// kept), and the process's peak memory after a small and after the large run.
//
// Usage (engine.env of scripts/engine-up.sh in the environment):
//   stream_bench [MiB, default 1024]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "../engine_call.h"
#include "base/run_time.h"
#include "base/task.h"
#include "engine/api.h"
#include "engine/client.h"
#include "execution/executor.h"
#include "json/reader.h"
#include "test_support/fake_server.h"

namespace {

namespace asio = boost::asio;
using bench::env;
using vornlib::messages::DockerCommand;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBucket = 9;
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kPattern = 64 * 1024 * 1024;  // /p in the bench image
constexpr const char* kImage = "vorn-bench/stream:1";

// What the container's /p holds: "1\n2\n…" cut at 64 MiB.
std::string pattern() {
  std::string out;
  out.reserve(kPattern + 16);
  for (std::uint64_t i = 1; out.size() < kPattern; ++i) out += fmt::format("{}\n", i);
  out.resize(kPattern);
  return out;
}

// Compares what arrives with the expected stream (the pattern, over and over).
struct Checker {
  const std::string* expected = nullptr;
  std::mutex mutex;
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t frames = 0;
  std::size_t min_frame = SIZE_MAX, max_frame = 0;

  void reset() {
    std::lock_guard lock(mutex);
    bytes = mismatches = frames = 0;
    min_frame = SIZE_MAX;
    max_frame = 0;
  }
  void piece(std::string_view data) {
    std::lock_guard lock(mutex);
    ++frames;
    min_frame = std::min(min_frame, data.size());
    max_frame = std::max(max_frame, data.size());
    while (!data.empty()) {
      std::size_t at = bytes % kPattern;
      std::size_t n = std::min(data.size(), kPattern - at);
      if (std::memcmp(data.data(), expected->data() + at, n) != 0) ++mismatches;
      bytes += n;
      data.remove_prefix(n);
    }
  }
};

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Bench {
 public:
  Bench() : checker_(), server_(server_options()) { checker_.expected = &pattern_; }

  template <class Call>
  auto engine(Call call) {
    return bench::engine_call(run_time_, std::move(call));
  }

  // A container left behind is said, and does not change the figures.
  void remove(const std::string& id) {
    auto removed = engine([&](engine::Client& client) {
      return engine::container_delete(client, id, {{"force", "true"}});
    });
    if (!removed) fmt::print(stderr, "engine: removing {}: {}\n", id, removed.error().display());
  }

  // A set-up step that fails ends the bench: its figures would measure nothing.
  template <class Reply>
  static void must(const Reply& reply, std::string_view step) {
    if (!reply) {
      fmt::print(stderr, "engine: {}: {}\n", step, reply.error().display());
      std::exit(1);
    }
  }

  std::string id_of(const base::Result<engine::Response, engine::EngineError>& reply) {
    if (!reply) {
      fmt::print(stderr, "engine: {}\n", reply.error().display());
      std::exit(1);
    }
    return json::parse(reply->body).value().find("Id")->as_string();
  }

  // The image with /p, made once from the test image.
  void ensure_image() {
    if (engine([](engine::Client& client) { return engine::image_inspect(client, kImage); })) {
      return;
    }
    std::string body =
        fmt::format(R"({{"Image":"{}","Cmd":["sh","-c","seq 1 9000000 | head -c {} > /p"]}})",
                    env("TEST_IMAGE"), kPattern);
    std::string id = id_of(
        engine([&](engine::Client& client) { return engine::container_create(client, {}, body); }));
    must(engine([&](engine::Client& client) { return engine::container_start(client, id); }),
         "starting the image's container");
    must(engine([&](engine::Client& client) {
           return bench::whole(engine::container_wait(client, id));
         }),
         "waiting for the image's container");
    must(engine([&](engine::Client& client) {
           return engine::image_commit(
               client, {{"container", id}, {"repo", "vorn-bench/stream"}, {"tag", "1"}});
         }),
         "committing the image");
    remove(id);
  }

  // No log driver: the engine's json-file logger would turn every short line into a record
  // of its own and be the bottleneck of both runs.
  std::string make_container(std::uint64_t mib) {
    std::uint64_t passes = mib / 64;
    std::string script =
        fmt::format("i=0; while [ $i -lt {} ]; do dd if=/p bs={} 2>/dev/null; i=$((i+1)); done",
                    passes, kBlock);
    std::string body = fmt::format(
        R"({{"Image":"{}","Cmd":["sh","-c","{}"],"AttachStdout":true,"AttachStderr":true,)"
        R"("HostConfig":{{"NetworkMode":"none","LogConfig":{{"Type":"none"}}}}}})",
        kImage, script);
    return id_of(
        engine([&](engine::Client& client) { return engine::container_create(client, {}, body); }));
  }

  // The agent: StartContainer through the executor, output uploaded frame by frame.
  double agent_run(std::uint64_t mib) {
    std::string id = make_container(mib);
    checker_.reset();
    provider::worker::CommandTask task{
        vornlib::ApiSession{vornlib::ApiClient(run_time_.executor(), server_.base_url()), "t"},
        "bench",
        vornlib::messages::Command{
            vornlib::messages::DockerCommandProto{DockerCommand{DockerCommand::ListContainers{}}}},
        base::Uuid::parse("6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f").value(),
        1,
        kBucket};
    provider::execution::ExecutionSettings settings;
    settings.temp_dir = std::filesystem::temp_directory_path();
    auto t0 = Clock::now();
    auto run = provider::execution::execute_docker_command(
        DockerCommand{DockerCommand::StartContainer{id, false}}, task, settings);
    auto result = base::spawn(run_time_.executor(), std::move(run)).join_blocking().value();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!result) fmt::print(stderr, "agent run failed: {}\n", result.error().display());
    remove(id);
    return seconds;
  }

  // The CLI: `docker start --attach` to /dev/null: the CLI's attach (the same hijacked
  // attach request and demultiplexing as `docker attach`, which refuses a container that
  // has not been started), made before the container starts.
  double cli_run(std::uint64_t mib) {
    std::string id = make_container(mib);
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      FILE* null = std::freopen("/dev/null", "w", stdout);
      (void)null;
      std::string host = env("DOCKER_HOST");
      ::execl("/usr/bin/docker", "docker", "-H", host.c_str(), "start", "--attach", id.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fmt::print(stderr, "docker start --attach failed (status {})\n", status);
    }
    remove(id);
    return seconds;
  }

  Checker& checker() { return checker_; }

 private:
  test_support::FakeServer::Options server_options() {
    test_support::FakeServer::Options o;
    o.keep_pieces = false;
    o.on_piece = [this](std::uint64_t, const std::string& key, std::string_view piece) {
      if (key == "#stdout") checker_.piece(piece);
    };
    return o;
  }

  std::string pattern_ = pattern();
  Checker checker_;
  base::RunTime run_time_{2};
  test_support::FakeServer server_;
};

}  // namespace

int main(int argc, char** argv) {
  if (env("DOCKER_HOST").empty() || env("TEST_IMAGE").empty()) {
    fmt::print(stderr, "source the engine folder's engine.env first (scripts/engine-up.sh)\n");
    return 2;
  }
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  mib = std::max<std::uint64_t>(64, mib / 64 * 64);
  Bench bench;
  bench.ensure_image();

  double small = bench.agent_run(64);
  long rss_small = peak_rss_kib();
  double agent = bench.agent_run(mib);
  long rss_large = peak_rss_kib();
  auto& c = bench.checker();
  std::uint64_t total = mib * 1024 * 1024;
  bool in_order = c.bytes == total && c.mismatches == 0;
  double cli = bench.cli_run(mib);

  double agent_mbs = static_cast<double>(total) / agent / 1e6;
  double cli_mbs = static_cast<double>(total) / cli / 1e6;
  fmt::print("output: {} MiB in {} KiB blocks\n", mib, kBlock / 1024);
  fmt::print("agent attach + forwarding: {:.2f} s, {:.0f} MB/s (64 MiB warm-up {:.2f} s)\n", agent,
             agent_mbs, small);
  fmt::print("docker start --attach > /dev/null: {:.2f} s, {:.0f} MB/s\n", cli, cli_mbs);
  fmt::print("agent / CLI throughput: {:.2f} (target >= 0.5)\n", agent_mbs / cli_mbs);
  fmt::print("frames uploaded: {}, sizes {}..{} bytes, mean {:.0f}\n", c.frames,
             c.frames ? c.min_frame : 0, c.max_frame,
             c.frames ? static_cast<double>(c.bytes) / static_cast<double>(c.frames) : 0.0);
  fmt::print("bytes received: {} of {}, pieces differing from the expected stream: {} ({})\n",
             c.bytes, total, c.mismatches, in_order ? "every byte in order" : "WRONG");
  fmt::print("peak RSS: {} KiB after 64 MiB, {} KiB after {} MiB\n", rss_small, rss_large, mib);
  return in_order ? 0 : 1;
}
