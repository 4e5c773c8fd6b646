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

#include "bench_agent.h"
#include "test_support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using bench::cpu_seconds;
using bench::status_kib;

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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::string executable = argc > 2 ? argv[2] : VORN_DESKTOP_EXE;
  bench::BenchAgent agent("idle", executable);
  test_support::FakeServer& server = agent.server;

  int status = 1;
  if (agent.wait_until_polling()) {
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
  return status;
}
