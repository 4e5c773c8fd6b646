// The instructions of an idle poll, the agent's beside the floor's: `vorn-desktop
// --headless` signed in with an empty command queue and `idlefloor` (the least program
// doing the same idle work: a validation and a queue read every 200 ms over one kept-alive
// libcurl connection), each under callgrind and against a `vorn-testserver` of its own.
// Once both poll, each one's counts are zeroed just after one of its queue requests
// reached its server and dumped just after the one `polls` later; the polls counted are
// those its server saw between the two orders taking effect (an order takes callgrind
// about as long at both ends, so the window holds whole polls to within a fraction of
// one). The user-space instructions of all their threads, divided by those polls, are the
// figures. Unlike CPU time, they do not move with the machine's
// other work, its caches or its clock.
//
// Target: the agent's instructions per poll at most 1.3 times the floor's. Exits with 0
// when it is met, 1 otherwise.
// Usage: instructions_bench [polls [executable]]   (default 150 polls, the build's own
// vorn-desktop); VORN_BENCH_KEEP=1 keeps callgrind's files for callgrind_annotate.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "test_support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::read_file;
using bench::Server;

constexpr const char* kValgrind = "/usr/bin/valgrind";
constexpr const char* kCallgrindControl = "/usr/bin/callgrind_control";
constexpr double kTarget = 1.3;

// Tells callgrind in process `pid` to zero its counts ("-z") or to dump them ("-d").
bool control(pid_t pid, const char* what, const fs::path& log) {
  auto run = test_support::ChildProcess::start({kCallgrindControl, what, std::to_string(pid)},
                                               test_support::current_environment(), log.string());
  auto status = run.wait_for_exit(60s);
  return status && *status == 0;
}

// The instructions of a dump: its "summary:" (or "totals:") line.
std::optional<unsigned long long> dumped_instructions(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::optional<unsigned long long> total;
  while (std::getline(in, line)) {
    for (const char* name : {"summary:", "totals:"}) {
      if (line.rfind(name, 0) == 0) total = std::strtoull(line.c_str() + strlen(name), nullptr, 10);
    }
  }
  return total;
}

// The files callgrind has written under `prefix` so far.
std::vector<fs::path> dumps(const fs::path& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(prefix.parent_path())) {
    if (entry.path().filename().string().rfind(prefix.filename().string(), 0) == 0)
      found.push_back(entry.path());
  }
  return found;
}

// One program under callgrind and the window of polls its counts cover.
class Counted {
 public:
  Counted(const char* name, pid_t pid, const Server& server, fs::path out)
      : name_(name), pid_(pid), server_(server), out_(std::move(out)) {}

  // Zeroes the counts just after the next queue request has reached the server.
  bool start() {
    if (!wait_for_polls(polls() + 1, 60s)) return fail("did not poll");
    if (!control(pid_, "-z", out_.parent_path() / "control.log")) return fail("was not zeroed");
    first_ = polls();
    return true;
  }
  // Whether `count` more queue requests have come since the zero.
  bool due(std::size_t count) const { return polls() >= first_ + count; }
  // Dumps the counts, just after the queue request that made it due.
  bool dump() {
    const auto before = dumps(out_);
    if (!control(pid_, "-d", out_.parent_path() / "control.log")) return fail("was not dumped");
    last_ = polls();
    for (const auto& file : dumps(out_)) {
      if (std::find(before.begin(), before.end(), file) == before.end())
        instructions_ = dumped_instructions(file);
    }
    if (!instructions_) return fail("left no dump with a total");
    return true;
  }

  const char* name() const { return name_; }
  unsigned long long instructions() const { return *instructions_; }
  // The polls between the zero and the dump (the server counted each as it came).
  std::size_t counted_polls() const { return last_ - first_; }
  double per_poll() const {
    return static_cast<double>(*instructions_) / static_cast<double>(counted_polls());
  }

 private:
  std::size_t polls() const { return server_.requests("/commands/queue"); }
  bool wait_for_polls(std::size_t count, std::chrono::seconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (polls() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool fail(const char* what) const {
    std::cerr << name_ << " " << what << "\n";
    return false;
  }

  const char* name_;
  pid_t pid_;
  const Server& server_;
  fs::path out_;
  std::size_t first_ = 0;
  std::size_t last_ = 0;
  std::optional<unsigned long long> instructions_;
};

std::vector<std::string> under_callgrind(const fs::path& out, std::vector<std::string> argv) {
  std::vector<std::string> full = {kValgrind, "--tool=callgrind",
                                   "--callgrind-out-file=" + out.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t polls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  const std::string executable = argc > 2 ? argv[2] : VORN_DESKTOP_EXE;
  if (polls == 0) {
    std::cerr << "usage: instructions_bench [polls [executable]]\n";
    return 2;
  }
  const fs::path dir = bench::run_dir("instructions");

  int status = 1;
  {
    Server agent_server(dir / "agent");
    Server floor_server(dir / "floor");
    const auto window = std::chrono::seconds(polls / 5 * 3 + 60);
    // Under valgrind the secret store's helper, started as /proc/self/exe (valgrind's
    // tool there), cannot run: the store gives no answer and is asked again, with a look
    // at the files, which the agent outside valgrind, told at once that no store is
    // there, never makes. The next ask is put off past the polls counted.
    auto started = bench::start_idle_agent(
        under_callgrind(dir / "agent" / "callgrind.out", {executable, "--headless"}), dir / "agent",
        agent_server, 300s, 60s, {{"VORN_SECRET_STORE_RETRY", "86400"}});
    if (!started) return 1;
    auto& agent = *started;
    // The floor runs on past the counted polls.
    auto floor = bench::start_floor(
        under_callgrind(dir / "floor" / "callgrind.out",
                        {VORN_IDLEFLOOR_EXE, floor_server.base_url(), bench::kNodeId, bench::kToken,
                         std::to_string(window.count() + 60)}),
        dir / "floor", floor_server);

    Counted counted[] = {{"agent", agent.pid(), agent_server, dir / "agent" / "callgrind.out"},
                         {"floor", floor.pid(), floor_server, dir / "floor" / "callgrind.out"}};
    bool ok = true;
    for (auto& c : counted) ok = ok && c.start();
    // Each is dumped as soon as it is due, so that both windows end as they began.
    bool dumped[] = {false, false};
    const auto end = std::chrono::steady_clock::now() + window;
    while (ok && !(dumped[0] && dumped[1])) {
      for (int i = 0; i < 2; ++i) {
        if (!dumped[i] && counted[i].due(polls)) {
          ok = counted[i].dump();
          dumped[i] = true;
        }
      }
      if (std::chrono::steady_clock::now() > end) {
        std::cerr << "the polls did not come within " << window.count() << " s\n";
        ok = false;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (ok) {
      const Counted& a = counted[0];
      const Counted& f = counted[1];
      std::printf("instructions per idle poll (a validation and a queue read), under callgrind:\n");
      for (const Counted& c : counted) {
        std::printf("%-6s %12.0f  (%llu over %zu polls)\n", c.name(), c.per_poll(),
                    c.instructions(), c.counted_polls());
      }
      const double ratio = a.per_poll() / f.per_poll();
      std::printf("agent/floor: %.2f (target <= %.1f)\n", ratio, kTarget);
      const bool met = ratio <= kTarget;
      std::printf("target %s\n", met ? "met" : "NOT met");
      status = met ? 0 : 1;
    } else {
      std::cerr << "agent output:\n"
                << read_file(dir / "agent" / "agent.log") << "floor output:\n"
                << read_file(dir / "floor" / "floor.log");
    }
    agent.signal(SIGTERM);
    if (!agent.wait_for_exit(60s)) std::cerr << "the agent did not stop within 60 s\n";
    floor.signal(SIGTERM);
    floor.wait_for_exit(30s);
  }
  if (std::getenv("VORN_BENCH_KEEP") != nullptr) {
    std::printf("callgrind's files (callgrind_annotate FILE): %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return status;
}
