// The agent under an oversized queue reply: `vorn-desktop --headless` signed in to the fake
// network server, whose queue poll answers with a valid but padded empty-queue reply of
// 50 MiB (its length announced, then sent chunked), for a while each; then the queue is
// ordinary again. Shows resident memory (VmRSS sampled every 100 ms, the peak VmHWM, and
// what is kept once the replies are ordinary again), the CPU time, how often the reply was
// asked for and how much of it left the server.
//
// Target: resident memory at any time within 17 MiB of the idle agent's: the reply limit
// (16 MiB, which a chunked reply fills before it is known to be too long) and 1 MiB of
// buffers.
// Exits with 0 when it is met, 1 otherwise.
// Usage: oversized_bench [seconds per reply form]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_agent.h"
#include "test_support/fake_server.h"
#include "test_support/generated_body.h"

namespace {

using namespace std::chrono_literals;
using bench::cpu_seconds;
using bench::status_kib;
using test_support::GeneratedBody;
using test_support::Reply;

constexpr std::uint64_t kReply = 50 << 20;
constexpr const char* kQueue = "/nodes/*/commands/queue";
constexpr const char* kEmpty = R"({"version":"V023","context":null})";

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  bench::BenchAgent agent("oversized");
  test_support::FakeServer& server = agent.server;

  int status = 1;
  if (agent.wait_until_polling()) {
    std::this_thread::sleep_for(2s);  // let the start-up's last work settle
    const pid_t pid = agent.pid();
    const long idle = status_kib(pid, "VmRSS");
    std::printf("idle agent: %.1f MiB resident\n", idle / 1024.0);
    long worst = idle;
    for (bool chunked : {false, true}) {
      auto body = GeneratedBody::padded(R"({"version":"V023","context":null,"pad":")", 'x', R"("})",
                                        kReply, chunked);
      const auto polls_before = server.requests("GET", kQueue).size();
      const double cpu_before = cpu_seconds(pid);
      server.on("GET", kQueue).reply(Reply::generated(200, body));
      const auto start = std::chrono::steady_clock::now();
      long rss_max = 0;
      while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(100ms);
        rss_max = std::max(rss_max, status_kib(pid, "VmRSS"));
      }
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      server.on("GET", kQueue).reply(Reply::json(200, kEmpty));
      const double cpu = cpu_seconds(pid) - cpu_before;
      const auto polls = server.requests("GET", kQueue).size() - polls_before;
      std::this_thread::sleep_for(7s);  // past the 5 s restart, polling normally again
      const long kept = status_kib(pid, "VmRSS");
      worst = std::max({worst, rss_max, status_kib(pid, "VmHWM")});
      std::printf(
          "%s 50 MiB reply for %.0f s: %zu polls of it, %.1f MiB of it sent in all; resident "
          "max %.1f MiB (VmRSS every 100 ms), %.1f MiB once the queue is ordinary again; CPU "
          "%.2f%% of one core\n",
          chunked ? "chunked" : "announced", elapsed, polls, body.sent_bytes() / 1048576.0,
          rss_max / 1024.0, kept / 1024.0, 100.0 * cpu / elapsed);
    }
    std::printf("peak resident (VmHWM, the start included): %.1f MiB\n",
                status_kib(pid, "VmHWM") / 1024.0);
    const bool met = worst - idle <= 17 * 1024;
    std::printf("target (within 17 MiB of the idle agent) %s\n", met ? "met" : "NOT met");
    status = met ? 0 : 1;
  }
  return status;
}
