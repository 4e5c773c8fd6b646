// vorn-testserver: the fake network server as a program of its own, for the demo and for
// scripts. It listens on 127.0.0.1 at a port the kernel picks, accepts any sign-in,
// registers every node under one node id, serves job buckets under the base path
// (/api/v0/buckets/...) and hands out the commands that a script queues through the
// control routes (/control/..., see test_support/job_queue.h), one at a time.
//
//   vorn-testserver [--port-file FILE] [--log FILE] [--stats FILE] [--token TEXT]
//                   [--node-id UUID] [--node-name TEXT]
//
// --log appends one line per request; --stats keeps FILE holding "connections N" and
// "requests N" (so far), rewritten whole about every 200 ms, for a benchmark that counts
// the connections a client opens.
//
// Prints "vorn-testserver: listening on http://127.0.0.1:PORT/api/v0" once it listens
// (and writes PORT to the port file); ends with status 0 on SIGINT, SIGTERM or SIGHUP.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "test_support/fake_server.h"
#include "test_support/job_queue.h"

namespace {

struct Options {
  std::string port_file;
  std::string log_file;
  std::string stats_file;
  std::string token = "local-token";
  std::string node_id = "7a0c6a3e-2f52-4b0c-9a53-6f1e0c8d4b21";
  std::string node_name = "local-node";
};

constexpr std::string_view kUsage =
    "usage: vorn-testserver [--port-file FILE] [--log FILE] [--stats FILE] [--token TEXT] "
    "[--node-id UUID] [--node-name TEXT]\n";

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string* target = nullptr;
    if (arg == "--port-file") target = &options.port_file;
    if (arg == "--log") target = &options.log_file;
    if (arg == "--stats") target = &options.stats_file;
    if (arg == "--token") target = &options.token;
    if (arg == "--node-id") target = &options.node_id;
    if (arg == "--node-name") target = &options.node_name;
    if (target == nullptr || i + 1 == argc) return false;
    *target = argv[++i];
  }
  return true;
}

// Bytes of a logged body, made printable; cut after `limit` bytes.
std::string printable(std::string_view body, std::size_t limit = 160) {
  std::string out;
  for (std::size_t i = 0; i < body.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (body.size() > limit) out += "...";
  return out;
}

// Writes `text` to `path` whole under another name first, so a reader never sees a part.
bool write_whole(const std::string& path, const std::string& text) {
  std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "vorn-testserver: cannot write " << partial << "\n";
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::cerr << "vorn-testserver: cannot write " << path << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

// Writes one line per request to `log_path` and the counts to `stats_path` (each when
// named) until `stop` is set.
void report_requests(const test_support::FakeServer& server, const std::string& log_path,
                     const std::string& stats_path, const std::atomic<bool>& stop) {
  std::ofstream out;
  if (!log_path.empty()) out.open(log_path, std::ios::app);
  std::size_t seen = 0;
  // One more round after the stop, so that what came before the signal is all written.
  for (bool last = false; !last;) {
    last = stop.load();
    if (!last) server.wait_for_count(seen + 1, std::chrono::milliseconds(200));
    for (const auto& request : server.requests_from(seen)) {
      ++seen;
      if (log_path.empty()) continue;
      out << request.method << ' ' << request.target << ' ' << request.body.size() << " bytes";
      if (!request.body.empty()) out << ": " << printable(request.body);
      out << '\n';
    }
    if (!log_path.empty()) out.flush();
    if (!stats_path.empty()) {
      write_whole(stats_path, "connections " + std::to_string(server.connection_count()) +
                                  "\nrequests " + std::to_string(seen) + "\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  // Signals are taken by sigwait below; the server's thread, started next, inherits the
  // mask and never sees them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  test_support::FakeServer server;
  server.accept_session(options.token, options.node_id);
  test_support::JobQueue jobs(server, options.node_name);
  jobs.serve_control(server);

  if (!options.port_file.empty() &&
      !write_whole(options.port_file, std::to_string(server.port()) + "\n")) {
    return 1;
  }
  std::cout << "vorn-testserver: listening on " << server.base_url() << std::endl;

  std::atomic<bool> stop{false};
  std::thread logger;
  if (!options.log_file.empty() || !options.stats_file.empty()) {
    logger = std::thread(report_requests, std::cref(server), options.log_file, options.stats_file,
                         std::cref(stop));
  }
  int sig = 0;
  sigwait(&stops, &sig);
  stop.store(true);
  if (logger.joinable()) logger.join();
  std::cout << "vorn-testserver: stopped by signal " << sig << std::endl;
  return 0;
}
