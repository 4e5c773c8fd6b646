// The agent's idle footprint beside the floor's, in the same run so that whatever else
// loads the machine hits both alike: `vorn-desktop --headless` signed in with an empty
// command queue at the production poll cadence (a validation and a queue poll about
// every 200 ms), and `idlefloor`, the least program that does the same idle work, each
// against a `vorn-testserver` of its own. Once the agent's start-up and first capability
// report are over, both are measured over the same seconds: CPU time (the nanoseconds
// the threads ran, from /proc: clock ticks are too coarse for an idle process) as a share
// of one core, resident memory (VmRSS sampled every second, and the
// peak VmHWM), proportional and anonymous memory (smaps_rollup), threads, and the
// connections each server accepted meanwhile, and context switches per poll. The two
// measured programs share one core, the servers run on the others (pin_side_by_side).
//
// Targets: the agent's CPU at most 1.5 times the floor's; its resident memory at most
// 15 MiB and at most 1.5 times the floor's; one pooled connection (none opened per poll).
// Exits with 0 when all are met, 1 otherwise.
// Usage: idle_bench [seconds [executable]]   (default: the build's own vorn-desktop; another
// build to compare must be named vorn-desktop too)
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "test_server.h"
#include "test_support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::cpu_seconds;
using bench::kNodeId;
using bench::kToken;
using bench::read_file;
using bench::Server;
using bench::status_kib;

// Pins every thread of process `pid` to `cores`; threads it starts later inherit it.
void pin(pid_t pid, const cpu_set_t& cores) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (sched_setaffinity(tid, sizeof cores, &cores) != 0) {
      std::cerr << "warning: could not pin thread " << tid << ": " << std::strerror(errno) << "\n";
    }
  }
}

// The agent and the floor on one core of those this program may use, the servers and
// this program on the others: the two measured programs then meet the same core, its
// caches and whatever else the machine runs there, and neither shares it with the
// servers' work. Nothing is pinned when only one core is allowed.
void pin_side_by_side(pid_t agent, pid_t floor, pid_t agent_server, pid_t floor_server) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  cpu_set_t measured;
  CPU_ZERO(&measured);
  cpu_set_t rest = allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &measured);
      CPU_CLR(cpu, &rest);
      std::printf("agent and floor pinned to core %d, the servers to the other %d\n", cpu,
                  CPU_COUNT(&rest));
      break;
    }
  }
  pin(agent, measured);
  pin(floor, measured);
  pin(agent_server, rest);
  pin(floor_server, rest);
  pin(::getpid(), rest);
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

// Context switches of all the process's threads so far: each is a wake-up or a
// preemption, and on a loaded machine they, more than instructions, decide the CPU time.
long context_switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      for (const char* name : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(name, 0) == 0)
          total += std::strtol(line.c_str() + strlen(name), nullptr, 10);
      }
    }
  }
  return total;
}

// What one process cost over the measured seconds.
struct Figures {
  double cpu_share = 0;   // percent of one core
  double cpu_median = 0;  // the same, of the median second
  long rss_max = 0;       // KiB
  double rss_mean = 0;    // KiB
  long hwm = 0;           // KiB
  long proportional = 0;  // KiB
  long anonymous = 0;     // KiB
  long threads = 0;
  std::size_t files = 0;
  std::size_t polls = 0;
  std::size_t validations = 0;
  long connections = 0;
  long switches = 0;  // context switches over the measured seconds
};

// Samples of one process over the measured seconds.
class Watch {
 public:
  Watch(pid_t pid, const Server& server)
      : pid_(pid),
        server_(server),
        cpu_(cpu_seconds(pid)),
        threads_(status_kib(pid, "Threads")),
        switches_(context_switches(pid)),
        polls_(server.requests("/commands/queue")),
        validations_(server.requests("/client/validate")),
        connections_(server.connections()) {}

  void sample() {
    const double cpu = cpu_seconds(pid_);
    cpu_each_second_.push_back(cpu - last_cpu_);
    last_cpu_ = cpu;
    long rss = status_kib(pid_, "VmRSS");
    figures_.rss_max = std::max(figures_.rss_max, rss);
    rss_sum_ += rss;
    ++samples_;
  }

  Figures end(double elapsed) {
    figures_.cpu_share = 100.0 * (cpu_seconds(pid_) - cpu_) / elapsed;
    if (!cpu_each_second_.empty()) {
      auto middle = cpu_each_second_.begin() + cpu_each_second_.size() / 2;
      std::nth_element(cpu_each_second_.begin(), middle, cpu_each_second_.end());
      figures_.cpu_median = 100.0 * *middle;
    }
    figures_.switches = context_switches(pid_) - switches_;
    figures_.rss_mean = samples_ ? static_cast<double>(rss_sum_) / samples_ : 0.0;
    figures_.hwm = status_kib(pid_, "VmHWM");
    figures_.proportional = rollup_kib(pid_, "Pss");
    figures_.anonymous = rollup_kib(pid_, "Anonymous");
    figures_.threads = status_kib(pid_, "Threads");
    // The CPU time and the switches count the threads alive now: one that ended in
    // between would be missing from both.
    if (figures_.threads != threads_) {
      std::cerr << "warning: the thread count went from " << threads_ << " to " << figures_.threads
                << " while measuring; CPU time may be short\n";
    }
    figures_.files = mapped_files(pid_);
    figures_.polls = server_.requests("/commands/queue") - polls_;
    figures_.validations = server_.requests("/client/validate") - validations_;
    figures_.connections = server_.connections() - connections_;
    return figures_;
  }

 private:
  pid_t pid_;
  const Server& server_;
  double cpu_;
  long threads_;
  long switches_;
  std::size_t polls_;
  std::size_t validations_;
  long connections_;
  Figures figures_;
  long rss_sum_ = 0;
  int samples_ = 0;
  double last_cpu_ = cpu_;
  // The CPU time of each second between samples (a sample is taken about every second).
  std::vector<double> cpu_each_second_;
};

double mib(double kib) { return kib / 1024.0; }

void print_row(const char* name, const Figures& f) {
  const double per_poll =
      f.polls ? static_cast<double>(f.switches) / static_cast<double>(f.polls) : 0.0;
  std::printf(
      "%-6s %7.2f%%  %8.2f  %8.2f  %8.2f  %8.2f  %8.2f  %7ld  %5zu  %5zu  %5zu  %5ld  %8.1f\n",
      name, f.cpu_share, mib(f.rss_max), mib(f.rss_mean), mib(f.hwm), mib(f.proportional),
      mib(f.anonymous), f.threads, f.files, f.polls, f.validations, f.connections, per_poll);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::string executable = argc > 2 ? argv[2] : VORN_DESKTOP_EXE;
  const fs::path dir = bench::run_dir("idle");

  int status = 1;
  {
    Server agent_server(dir / "agent");
    Server floor_server(dir / "floor");
    auto started =
        bench::start_idle_agent({executable, "--headless"}, dir / "agent", agent_server, 120s, 10s);
    if (!started) return 1;
    auto& agent = *started;
    // The floor runs a few seconds past the measured ones.
    auto floor = bench::start_floor({VORN_IDLEFLOOR_EXE, floor_server.base_url(), kNodeId, kToken,
                                     std::to_string(static_cast<int>(seconds) + 10)},
                                    dir / "floor", floor_server);
    if (!floor_server.wait_for("/commands/queue", 10s)) {
      std::cerr << "the floor did not poll; its output:\n"
                << read_file(dir / "floor" / "floor.log");
      return 1;
    }
    pin_side_by_side(agent.pid(), floor.pid(), agent_server.pid(), floor_server.pid());
    std::this_thread::sleep_for(1s);  // let the start-up's last work settle

    Watch agent_watch(agent.pid(), agent_server);
    Watch floor_watch(floor.pid(), floor_server);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_for(1s);
      agent_watch.sample();
      floor_watch.sample();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Figures a = agent_watch.end(elapsed);
    const Figures f = floor_watch.end(elapsed);

    std::printf(
        "idle for %.1f s, side by side (memory in MiB; rss: VmRSS each second, hwm: "
        "VmHWM; pss: proportional; anon: anonymous; sw/poll: context switches per poll)\n",
        elapsed);
    std::printf("%-6s %8s  %8s  %8s  %8s  %8s  %8s  %7s  %5s  %5s  %5s  %5s  %8s\n", "", "cpu",
                "rss max", "rss mean", "hwm", "pss", "anon", "threads", "files", "polls", "valid",
                "conns", "sw/poll");
    print_row("agent", a);
    print_row("floor", f);
    const double cpu_ratio = f.cpu_share > 0 ? a.cpu_share / f.cpu_share : 0.0;
    const double rss_ratio = f.rss_max > 0 ? static_cast<double>(a.rss_max) / f.rss_max : 0.0;
    std::printf(
        "agent/floor: cpu %.2f (target <= 1.5), resident %.2f (target <= 1.5), "
        "proportional %.2f, anonymous %.2f\n",
        cpu_ratio, rss_ratio,
        f.proportional > 0 ? static_cast<double>(a.proportional) / f.proportional : 0.0,
        f.anonymous > 0 ? static_cast<double>(a.anonymous) / f.anonymous : 0.0);
    // A second in which the machine took the core away from one of them (its host's
    // other work) weighs on the totals; the median second does not feel it.
    std::printf("median second: agent %.3f%%, floor %.3f%%, cpu %.2f\n", a.cpu_median, f.cpu_median,
                f.cpu_median > 0 ? a.cpu_median / f.cpu_median : 0.0);
    std::printf(
        "agent resident %.2f MiB (target <= 15 MiB); connections opened while idle: "
        "%ld over %zu polls (target: none per poll)\n",
        mib(a.rss_max), a.connections, a.polls);
    const bool met = cpu_ratio <= 1.5 && rss_ratio <= 1.5 && a.rss_max <= 15 * 1024 &&
                     a.connections >= 0 && a.connections < static_cast<long>(a.polls) / 10 + 1;
    std::printf("targets %s\n", met ? "met" : "NOT met");
    status = met ? 0 : 1;

    agent.signal(SIGTERM);
    if (!agent.wait_for_exit(20s)) std::cerr << "the agent did not stop within 20 s\n";
    floor.signal(SIGTERM);
    floor.wait_for_exit(10s);
  }
  fs::remove_all(dir);
  return status;
}
