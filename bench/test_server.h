// A vorn-testserver process for a benchmark: the fake network server as a program of its
// own, with its request log and its counts in a folder of the benchmark's, and what the
// floor program (idlefloor.c) needs to speak with it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/process.h"

namespace bench {

// vorn-testserver's defaults, which the floor speaks with as the agent's session would.
inline constexpr const char* kNodeId = "7a0c6a3e-2f52-4b0c-9a53-6f1e0c8d4b21";
inline constexpr const char* kToken = "local-token";

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A new folder /tmp/vorn-`name`-PID for one run, with the folders "agent" and "floor"
// inside it (the homes, logs and counts of each).
inline std::filesystem::path run_dir(const std::string& name) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vorn-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "agent");
  std::filesystem::create_directories(dir / "floor");
  return dir;
}

// Lines of `text` that hold `what`.
inline std::size_t count_lines(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(what) != std::string::npos) ++count;
  }
  return count;
}

// A vorn-testserver process in `dir`, with its request log and its counts there.
class Server {
 public:
  explicit Server(std::filesystem::path dir)
      : dir_(std::move(dir)),
        process_(test_support::ChildProcess::start_piped(
            {VORN_TESTSERVER_EXE, "--log", (dir_ / "requests.log").string(), "--stats",
             (dir_ / "stats").string()},
            test_support::current_environment(), (dir_ / "server-errors").string())) {
    const std::string prefix = "vorn-testserver: listening on ";
    auto line = process_.read_line(std::chrono::seconds(10));
    if (!line || line->rfind(prefix, 0) != 0) {
      throw std::runtime_error("vorn-testserver did not start: " +
                               read_file(dir_ / "server-errors"));
    }
    base_url_ = line->substr(prefix.size());
  }
  ~Server() {
    process_.signal(SIGTERM);
    process_.wait_for_exit(std::chrono::seconds(10));
  }

  const std::string& base_url() const { return base_url_; }
  pid_t pid() const { return process_.pid(); }
  // Requests so far whose log line holds `what` (the log is written out every 200 ms).
  std::size_t requests(const std::string& what) const {
    return count_lines(read_file(dir_ / "requests.log"), what);
  }
  // Connections accepted so far.
  long connections() const {
    std::istringstream stats(read_file(dir_ / "stats"));
    std::string name;
    long value = -1;
    while (stats >> name) {
      long number = 0;
      stats >> number;
      if (name == "connections") value = number;
    }
    return value;
  }
  // Waits until a request whose log line holds `what` has come.
  bool wait_for(const std::string& what, std::chrono::seconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (requests(what) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
  test_support::ChildProcess process_;
  std::string base_url_;
};

// The agent started by `argv` (its command line: the executable and --headless, under a
// tool or not) with a home in `dir` against `server`, its output in dir/agent.log, once
// it has reported its capabilities within `start` and read the queue once in the
// `first_poll` after; none (its output written to the standard error) when it does not.
inline std::optional<test_support::ChildProcess> start_idle_agent(
    std::vector<std::string> argv, const std::filesystem::path& dir, const Server& server,
    std::chrono::seconds start, std::chrono::seconds first_poll,
    const std::map<std::string, std::string>& settings = {}) {
  auto environment = test_support::agent_environment(dir.string(), server.base_url(),
                                                     "idle@example.com", "idle-secret");
  for (const auto& [name, value] : settings) environment[name] = value;
  auto agent =
      test_support::ChildProcess::start(std::move(argv), environment, (dir / "agent.log").string());
  if (!server.wait_for("/update-capabilities", start) ||
      !server.wait_for("/commands/queue", first_poll)) {
    std::cerr << "the agent did not reach its idle loop; its output:\n"
              << read_file(dir / "agent.log");
    return std::nullopt;
  }
  return agent;
}

// The floor started by `argv` (idlefloor's command line, under a tool or not) with a home
// in `dir`, which holds the agent's configuration files so that its checks of their
// times find them, its output in dir/floor.log.
inline test_support::ChildProcess start_floor(std::vector<std::string> argv,
                                              const std::filesystem::path& dir,
                                              const Server& server) {
  return test_support::ChildProcess::start(
      std::move(argv),
      test_support::agent_environment(dir.string(), server.base_url(), "idle@example.com",
                                      "idle-secret"),
      (dir / "floor.log").string());
}

}  // namespace bench
