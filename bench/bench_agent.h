// The agent as the benchmarks run it: `vorn-desktop --headless` signed in to the fake
// network server, in a home of its own, and the figures of its process from /proc.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "test_support/fake_server.h"
#include "test_support/process.h"

namespace bench {

// A "Name:   1234 kB" line of /proc/PID/status, in KiB.
inline long status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// User plus system CPU time of the process so far, in seconds, in clock ticks of 10 ms.
inline double cpu_seconds_in_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of the process's threads so far, in seconds, to the nanosecond (the first
// field of each thread's schedstat). An idle process gathers only a few clock ticks a
// second: over a minute, ticks would measure its share of a core to no better than a
// tenth of itself. Threads that have ended no longer count, so a window measured with
// this must see none end; where schedstat is missing, the ticks are taken.
inline double cpu_seconds(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  unsigned long long nanoseconds = 0;
  bool found = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ran = 0;
    if (in >> ran) {
      nanoseconds += ran;
      found = true;
    }
  }
  if (!found) return cpu_seconds_in_ticks(pid);
  return static_cast<double>(nanoseconds) / 1e9;
}

// The agent started against a fake server of its own that accepts its session, stopped
// by its PID and its folder removed when this goes.
class BenchAgent {
 public:
  // `executable`: another build of vorn-desktop to measure (same file name).
  explicit BenchAgent(const std::string& name, std::string executable = VORN_DESKTOP_EXE)
      : name_(name),
        executable_(std::move(executable)),
        dir_(std::filesystem::temp_directory_path() /
             ("vorn-" + name + "-" + std::to_string(::getpid()))),
        agent_(start()) {}
  ~BenchAgent() {
    agent_.signal(SIGTERM);
    if (!agent_.wait_for_exit(std::chrono::seconds(20))) {
      std::cerr << name_ << ": the agent did not stop within 20 s\n";
    }
    std::filesystem::remove_all(dir_);
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  // Waits until it has reported its capabilities and polls its queue; prints its output
  // when it does not.
  bool wait_until_polling() {
    using namespace std::chrono_literals;
    if (server.wait_for("POST", "/nodes/*/update-capabilities", 0, 120s) &&
        server.wait_for("GET", "/nodes/*/commands/queue", 0, 10s)) {
      return true;
    }
    std::cerr << name_ << ": the agent did not reach its idle loop; its output:\n"
              << std::ifstream(dir_ / "agent.log").rdbuf();
    return false;
  }

  pid_t pid() const { return agent_.pid(); }

  test_support::FakeServer server;

 private:
  test_support::ChildProcess start() {
    server.accept_session(name_ + "-token", "5b8e2f1c-3d4a-4e6b-9c7d-1a2b3c4d5e6f");
    return test_support::ChildProcess::start(
        {executable_, "--headless"},
        test_support::agent_environment(dir_.string(), server.base_url(), name_ + "@example.com",
                                        name_ + "-secret"),
        (dir_ / "agent.log").string());
  }

  std::string name_;
  std::string executable_;
  std::filesystem::path dir_;
  test_support::ChildProcess agent_;
};

}  // namespace bench
