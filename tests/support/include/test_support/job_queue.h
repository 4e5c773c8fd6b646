// The network server's side of jobs, on a FakeServer: each command is handed to the node
// only once the node has sent the result of the command before it, as the server runs a
// job's steps in order; the results, heartbeats and status reports the node sends are
// kept per command.
//
//   test_support::FakeServer server;
//   server.accept_session("t1", node_id);
//   test_support::JobQueue jobs(server);                 // after accept_session
//   auto pull = jobs.add(1, R"({"Docker":{"version":"V027","type":"PullImage",...}})");
//   auto result = jobs.wait_for_result(pull, std::chrono::seconds(60));
//
// `serve_control` also offers the queue to other processes over loopback HTTP, for the
// runnable server (vorn-testserver) that scripts drive:
//   POST /control/commands/{bucket_id}   body: a command; answers "{command_id}\n"
//   GET  /control/results                "{command_id} {result body}\n" per result
//   GET  /control/results/{command_id}   the result body; 404 while it has not arrived
//   GET  /control/heartbeats             "{command_id} {count}\n" per command
//   GET  /control/status                 every status body received, one per line
// These paths lie outside the server's base path.
//
// Thread-safety: every member may be called from any thread. The routes run on the
// server's thread under its lock, so they touch only the queue's own state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class FakeServer;

class JobQueue {
 public:
  // Takes over the server's routes of the queue poll, results, heartbeats and status
  // reports. `node_name` goes into every queued command.
  explicit JobQueue(FakeServer& server, std::string node_name = "local-node");
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues `command` (the JSON text of a command, {"Docker":{...}}) for the job's bucket
  // `bucket_id`; returns its command id (1, 2, ... in order of adding).
  std::uint64_t add(std::uint64_t bucket_id, std::string command);

  // Results in arrival order: the command id from the request's path and the body.
  std::vector<std::pair<std::uint64_t, std::string>> results() const;
  // The body of the first result for `command_id`, once it has arrived.
  std::optional<std::string> wait_for_result(std::uint64_t command_id,
                                             std::chrono::milliseconds timeout) const;
  std::size_t heartbeats(std::uint64_t command_id) const;
  // Every status body the node sent, in order.
  std::vector<std::string> statuses() const;
  // Waits until the node has sent `body` as its latest status.
  bool wait_for_status(const std::string& body, std::chrono::milliseconds timeout) const;

  // Adds the control routes (above) to the server.
  void serve_control(FakeServer& server);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test_support
