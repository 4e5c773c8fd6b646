// The agent's idle footprint: `vorn-desktop --headless` signed in to the fake network
// server with an empty command queue, at the production poll cadence (a validation and a
// queue poll about every 200 ms), measured for 60 s once its start-up and first
// capability report are over: resident memory (VmRSS sampled every second, and the
// peak VmHWM), CPU time (user + system from /proc), and the connections it opened.
//
// Targets: at most 15 MiB resident, at most 1% of one core, and no new connection per
// poll (one pooled connection). Exits with 0 when all three are met, 1 otherwise.
// Usage: idle_bench [seconds [executable]]   (default: the build's own vorn-desktop; another
// build to compare must be named vorn-desktop too)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "test_support/fake_server.h"
#include "test_support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A "Name:   1234 kB" line of /proc/PID/status, in KiB.
long status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// A "Name:   1234 kB" line of /proc/PID/smaps_rollup, in KiB: "Anonymous" is what the
// process holds of its own (heap, stacks), as against the pages of the program and its
// shared libraries; "Pss" is its resident memory with each shared page divided among
// the processes that map it.
long rollup_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// How many files the process maps (the program and its shared libraries, mostly).
std::size_t mapped_files(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files.size();
}

// User plus system CPU time of the process so far, in seconds.
double cpu_seconds(pid_t pid) {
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::string executable = argc > 2 ? argv[2] : VORN_DESKTOP_EXE;
  const fs::path dir = fs::temp_directory_path() / ("vorn-idle-" + std::to_string(::getpid()));
  test_support::FakeServer server;
  server.accept_session("idle-token", "5b8e2f1c-3d4a-4e6b-9c7d-1a2b3c4d5e6f");

  auto env = test_support::agent_environment(dir.string(), server.base_url(), "idle@example.com",
                                             "idle-secret");
  auto agent = test_support::ChildProcess::start({executable, "--headless"}, env,
                                                 (dir / "agent.log").string());

  int status = 1;
  if (!server.wait_for("POST", "/nodes/*/update-capabilities", 0, 120s) ||
      !server.wait_for("GET", "/nodes/*/commands/queue", 0, 10s)) {
    std::cerr << "idle: the agent did not reach its idle loop; its output:\n"
              << std::ifstream(dir / "agent.log").rdbuf();
  } else {
    std::this_thread::sleep_for(1s);  // let the start-up's last work settle
    const pid_t pid = agent.pid();
    const auto polls_before = server.requests("GET", "/nodes/*/commands/queue").size();
    const auto validations_before = server.requests("POST", "/client/validate").size();
    const auto connections_before = server.connection_count();
    const double cpu_before = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    long rss_max = 0;
    long rss_sum = 0;
    int samples = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(1s);
      long rss = status_kib(pid, "VmRSS");
      rss_max = std::max(rss_max, rss);
      rss_sum += rss;
      ++samples;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds(pid) - cpu_before;
    const auto polls = server.requests("GET", "/nodes/*/commands/queue").size() - polls_before;
    const auto validations =
        server.requests("POST", "/client/validate").size() - validations_before;
    const auto connections = server.connection_count() - connections_before;
    const long hwm = status_kib(pid, "VmHWM");
    const long own = rollup_kib(pid, "Anonymous");
    const long proportional = rollup_kib(pid, "Pss");
    const std::size_t files = mapped_files(pid);
    const long threads = status_kib(pid, "Threads");
    const double core_share = 100.0 * cpu / elapsed;

    std::printf("idle for %.1f s: %zu queue polls (one per %.0f ms), %zu validations\n", elapsed,
                polls, polls ? 1000.0 * elapsed / static_cast<double>(polls) : 0.0, validations);
    std::printf(
        "resident memory: max %.2f MiB, mean %.2f MiB (VmRSS each second), peak %.2f MiB "
        "(VmHWM)   target <= 15 MiB\n",
        rss_max / 1024.0, samples ? rss_sum / 1024.0 / samples : 0.0, hwm / 1024.0);
    std::printf(
        "  of it anonymous (heap, stacks): %.2f MiB; the rest are pages of %zu mapped "
        "files (the program, its shared libraries); %ld threads\n",
        own / 1024.0, files, threads);
    std::printf("proportional (shared pages divided among their users): %.2f MiB\n",
                proportional / 1024.0);
    std::printf("CPU time: %.3f s = %.2f%% of one core   target <= 1%%\n", cpu, core_share);
    std::printf("connections opened while idle: %zu (%zu since start)   target: none per poll\n",
                connections, server.connection_count());
    const bool met = rss_max <= 15 * 1024 && core_share <= 1.0 && connections < polls / 10 + 1;
    std::printf("targets %s\n", met ? "met" : "NOT met");
    status = met ? 0 : 1;
  }
  agent.signal(SIGTERM);
  if (!agent.wait_for_exit(20s)) std::cerr << "idle: the agent did not stop within 20 s\n";
  fs::remove_all(dir);
  return status;
}
