// The agent's memory under an attach stream whose frame header announces 2^32-1 bytes,
// followed by a lot of data (192 MiB by default): StartContainer through the executor
// against a fake engine, its output forwarded to the fake server. Shows the process's peak
// resident memory (VmHWM) before and after, the command's outcome, what reached "#stdout",
// and whether the engine could write all of it (the agent read it to its end).
//
// Target: the peak within 16 MiB of where a run with ordinary output left it (the bound on
// a frame is 1 MiB).
// Exits with 0 when it is met, 1 otherwise.
// Usage: frames_bench [MiB after the header, default 192]
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/run_time.h"
#include "base/task.h"
#include "execution/executor.h"
#include "test_support/fake_engine.h"
#include "test_support/fake_server.h"

namespace {

using test_support::EngineReply;
using vornlib::messages::DockerCommand;
constexpr std::uint64_t kBucket = 9;

// The process's peak resident memory so far, in KiB (VmHWM).
long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 192;
  test_support::FakeServer server;
  test_support::FakeEngine fake;
  std::atomic<bool> sent_whole{false};
  // The first run, with ordinary output, brings the process to its working size.
  std::atomic<bool> hostile{false};
  fake.on("GET", "/containers/c1/json",
          EngineReply::json(200, R"({"Id":"c1","Config":{"AttachStdin":false,)"
                                 R"("AttachStdout":true,"AttachStderr":true,"Tty":false}})"));
  fake.on("POST", "/containers/c1/start", EngineReply::empty(204));
  fake.on("POST", "/containers/c1/wait", EngineReply::json(200, R"({"StatusCode":0})"));
  fake.on("POST", "/containers/c1/attach", EngineReply::taken_over([&](int fd) {
            std::string header = test_support::engine_frame(1, "");
            header.replace(4, 4, "\xFF\xFF\xFF\xFF");
            bool ok = test_support::engine_write(
                fd,
                "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n" +
                    test_support::engine_frame(1, "before\n") + (hostile ? header : ""));
            const std::string piece(64 * 1024, 'x');
            const std::uint64_t following = hostile ? mib << 20 : 0;
            for (std::uint64_t sent = 0; ok && sent < following; sent += piece.size()) {
              ok = test_support::engine_write(fd, piece);
            }
            sent_whole = ok;
          }));

  base::RunTime run_time{2};
  provider::execution::ExecutionSettings settings;
  settings.temp_dir = std::filesystem::temp_directory_path();
  settings.client.emplace();
  settings.client->socket_path = fake.socket_path();
  auto start = [&](std::uint64_t bucket) {
    provider::worker::CommandTask task{
        vornlib::ApiSession{vornlib::ApiClient(run_time.executor(), server.base_url()), "t"},
        "bench",
        vornlib::messages::Command{
            vornlib::messages::DockerCommandProto{DockerCommand{DockerCommand::ListContainers{}}}},
        base::Uuid::parse("6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f").value(),
        1,
        bucket};
    auto run = provider::execution::execute_docker_command(
        DockerCommand{DockerCommand::StartContainer{"c1", false}}, task, settings);
    return base::spawn(run_time.executor(), std::move(run)).join_blocking().value();
  };
  auto ordinary = start(kBucket - 1);
  if (!ordinary) fmt::print("the ordinary run failed: {}\n", ordinary.error().display());
  const long before = peak_kib();
  hostile = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = start(kBucket);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = peak_kib();

  fmt::print("{} MiB after a header announcing 2^32-1 bytes, {:.2f} s\n", mib, seconds);
  fmt::print("outcome: {}\n", result ? "Ok" : "Err: " + result.error().display());
  fmt::print("'#stdout' {} bytes, '#stderr' {} bytes; end marks {} and {}\n",
             server.content(kBucket, "#stdout").size(), server.content(kBucket, "#stderr").size(),
             server.has_eof(kBucket, "#stdout"), server.has_eof(kBucket, "#stderr"));
  fmt::print("the engine wrote it all: {}\n", sent_whole.load());
  fmt::print("peak resident (VmHWM): {:.1f} MiB before, {:.1f} MiB after\n", before / 1024.0,
             after / 1024.0);
  const bool met = after - before <= 16 * 1024;
  fmt::print("target (peak within 16 MiB of before) {}\n", met ? "met" : "NOT met");
  run_time.shutdown();
  return met ? 0 : 1;
}
