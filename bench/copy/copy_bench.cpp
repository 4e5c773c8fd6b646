// A large file copied into a container from the job's bucket and out of it again, through
// the executor's CopyIntoContainer and CopyFromContainer arms, against the fake server and
// the real engine. The agent's side runs in a child process forked before the server
// holds the file, so that its memory counts only what the copies take: its resident
// memory once set up and warmed up by a small copy ("idle"), and its peak after each
// large copy. The bytes that come out are compared with the file as they arrive.
//
// Usage (engine.env of scripts/engine-up.sh in the environment):
//   copy_bench [MiB, default 1024]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// The file's byte at `at`: a pattern that shifts with the position, so that a piece out
// of place shows.
char byte_at(std::uint64_t at) { return static_cast<char>('a' + (at / 4093 + at) % 26); }

std::string content(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = byte_at(i);
  return out;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// What arrives for the copied-out key, checked against the pattern as it comes.
struct Checker {
  std::mutex mutex;
  std::string key;
  std::uint64_t bytes = 0;
  std::uint64_t mismatches = 0;

  void piece(const std::string& piece_key, std::string_view data) {
    std::lock_guard lock(mutex);
    if (piece_key != key) return;
    for (char c : data) mismatches += c != byte_at(bytes++);
  }
};

// The agent's side: the run time, the engine client, the commands.
class Agent {
 public:
  explicit Agent(std::string server_url) : url_(std::move(server_url)) {}

  template <class Call>
  auto engine(Call call) {
    return bench::engine_call(run_time_, std::move(call));
  }

  std::string make_container() {
    auto reply = engine([](engine::Client& client) {
      return engine::container_create(
          client, {}, fmt::format(R"({{"Image":"{}","Cmd":["true"]}})", env("TEST_IMAGE")));
    });
    if (!reply) {
      fmt::print(stderr, "engine: {}\n", reply.error().display());
      std::exit(1);
    }
    return json::parse(reply->body).value().find("Id")->as_string();
  }

  // The command's outcome and its time.
  std::pair<std::string, double> run(DockerCommand command) {
    provider::worker::CommandTask task{
        vornlib::ApiSession{vornlib::ApiClient(run_time_.executor(), url_), "t"},
        "bench",
        vornlib::messages::Command{vornlib::messages::DockerCommandProto{command}},
        base::Uuid::parse("6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f").value(),
        1,
        kBucket};
    provider::execution::ExecutionSettings settings;
    settings.temp_dir = std::filesystem::temp_directory_path();
    auto t0 = Clock::now();
    auto running = provider::execution::execute_docker_command(std::move(command), task, settings);
    auto result = base::spawn(run_time_.executor(), std::move(running)).join_blocking().value();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {result ? "Ok" : "Err: " + result.error().display(), seconds};
  }

 private:
  std::string url_;
  base::RunTime run_time_{2};
};

void write_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

std::string read_line(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// The child: waits for the server's address, copies, reports one line per figure.
[[noreturn]] void agent_process(int from_parent, int to_parent) {
  std::string url = read_line(from_parent);
  int status = 0;
  {
    Agent agent(url);
    std::string id = agent.make_container();
    // Warm-up: the run time, the connections and the code paths the large copies take.
    auto warm_in =
        agent.run(DockerCommand{DockerCommand::CopyIntoContainer{id, kBucket, "small/", "/warm"}});
    auto warm_out = agent.run(DockerCommand{
        DockerCommand::CopyFromContainer{id, kBucket, "warm-out", "/warm/small.bin"}});
    long idle = status_kib("VmRSS:");
    auto in =
        agent.run(DockerCommand{DockerCommand::CopyIntoContainer{id, kBucket, "big/", "/data"}});
    long peak_in = status_kib("VmHWM:");
    write_line(to_parent, "copy-out");  // the parent starts checking the key
    read_line(from_parent);
    auto out = agent.run(
        DockerCommand{DockerCommand::CopyFromContainer{id, kBucket, "out", "/data/big.bin"}});
    long peak_out = status_kib("VmHWM:");
    auto removed = agent.engine([&](engine::Client& client) {
      return engine::container_delete(client, id, {{"force", "true"}});
    });
    // A container left behind is said, and does not change the figures.
    if (!removed) fmt::print(stderr, "engine: removing {}: {}\n", id, removed.error().display());
    write_line(to_parent,
               fmt::format("{}|{}|{}|{}|{}|{:.2f}|{}|{:.2f}|{}", warm_in.first, warm_out.first,
                           idle, peak_in, peak_out, in.second, in.first, out.second, out.first));
    status = in.first == "Ok" && out.first == "Ok" ? 0 : 1;
  }
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (env("DOCKER_HOST").empty() || env("TEST_IMAGE").empty()) {
    fmt::print(stderr, "source the engine folder's engine.env first (scripts/engine-up.sh)\n");
    return 2;
  }
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t size = mib * 1024 * 1024;

  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    agent_process(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);

  Checker checker;
  test_support::FakeServer::Options options;
  options.keep_pieces = false;
  options.on_piece = [&](std::uint64_t, const std::string& key, std::string_view piece) {
    checker.piece(key, piece);
  };
  test_support::FakeServer server(options);
  server.put_file(kBucket, "small/small.bin", content(1024 * 1024));
  server.on("GET", "/buckets/9/small%2F/list")
      .reply(test_support::Reply::json(200, R"({"files":[{"name":"small/small.bin"}]})"));
  server.put_file(kBucket, "big/big.bin", content(size));
  server.on("GET", "/buckets/9/big%2F/list")
      .reply(test_support::Reply::json(200, R"({"files":[{"name":"big/big.bin"}]})"));
  server.accept_node_reports();

  write_line(down[1], server.base_url());
  read_line(up[0]);
  {
    std::lock_guard lock(checker.mutex);
    checker.key = "out";
  }
  write_line(down[1], "go");
  std::string figures = read_line(up[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  // warm-in|warm-out|idle|peak-in|peak-out|in-s|in|out-s|out
  std::vector<std::string> f;
  for (std::size_t at = 0;;) {
    std::size_t bar = figures.find('|', at);
    f.push_back(figures.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  if (f.size() != 9) {
    fmt::print(stderr, "the agent's side reported nothing usable: {:?}\n", figures);
    return 1;
  }
  long idle = std::stol(f[2]), peak_in = std::stol(f[3]), peak_out = std::stol(f[4]);
  bool whole = checker.bytes == size && checker.mismatches == 0;
  fmt::print("file: {} MiB; warm-up copies (1 MiB): in {}, out {}\n", mib, f[0], f[1]);
  fmt::print("copy into the container: {} in {} s ({:.0f} MB/s)\n", f[6], f[5],
             static_cast<double>(size) / std::stod(f[5]) / 1e6);
  fmt::print(
      "copy out of the container: {} in {} s ({:.0f} MB/s); bytes received {} of {}, "
      "out of place {} ({})\n",
      f[8], f[7], static_cast<double>(size) / std::stod(f[7]) / 1e6, checker.bytes, size,
      checker.mismatches, whole ? "every byte in order" : "WRONG");
  fmt::print(
      "agent resident memory: {} KiB idle (after the warm-up), peak {} KiB after the copy "
      "in (+{} KiB), peak {} KiB after the copy out (+{} KiB); target: within 32 MiB "
      "(32768 KiB) of idle: {}\n",
      idle, peak_in, peak_in - idle, peak_out, peak_out - idle,
      peak_out - idle <= 32768 ? "met" : "MISSED");
  return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0 && peak_out - idle <= 32768 ? 0 : 1;
}
