/*
 * Stands in for a node's command queue on a FakeServer, so an agent under test can fetch commands,
 * report results, send heartbeats and post status updates. Commands are added with add or through
 * the control routes and wait in first-in, first-out order. A poll hands out at most one command
 * at a time, and the next one only after the result for the outstanding id has arrived. All of
 * this lives in one State behind a single mutex. The route handlers hold their own shared_ptr to
 * it, and results and statuses wake a condition variable that wait_for_result and wait_for_status
 * sleep on.
 */
#include "test_support/job_queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "test_support/fake_server.h"

namespace test_support {

namespace {

// A decimal number of at most 19 digits, or none.
std::optional<std::uint64_t> number(const std::string& text) {
  // Besides being empty or having a non-digit (a sign or a space, which std::stoull would accept),
  // text longer than 19 digits is refused: 19 nines is 9999999999999999999, below the largest
  // uint64 of 18446744073709551615 (20 digits), so stoull never overflows here.
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text);
}

}  // namespace

struct JobQueue::State {
  struct Pending {
    std::uint64_t id;
    std::uint64_t bucket;
    std::string command;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string node_name;
  // Ids start at 1 and go up by one on each add, so every command gets a distinct id.
  std::uint64_t next_id = 1;
  std::deque<Pending> waiting;
  // The command handed out whose result has not come yet: nothing else is handed out.
  std::optional<std::uint64_t> out;
  // Results are kept in arrival order, including repeats for one id; every lookup below takes the
  // first match.
  std::vector<std::pair<std::uint64_t, std::string>> results;
  // Heartbeat counts keyed by command id; an id never seen reads as zero.
  std::map<std::uint64_t, std::size_t> heartbeats;
  std::vector<std::string> statuses;

  // Does not notify: no waiter depends on the queue, and a poll only looks at it when it is
  // called.
  std::uint64_t add(std::uint64_t bucket, std::string command) {
    std::lock_guard lock(mutex);
    std::uint64_t id = next_id++;
    waiting.push_back({id, bucket, std::move(command)});
    return id;
  }

  // With commands 1 and 2 queued, the first poll hands out 1 and sets out; later polls answer with
  // a null context until the result for 1 clears out, and then 2 is handed out.
  Reply poll() {
    std::string context = "null";
    {
      std::lock_guard lock(mutex);
      if (!out && !waiting.empty()) {
        Pending next = std::move(waiting.front());
        waiting.pop_front();
        out = next.id;
        // The command text is spliced in as it stands, so it must already be valid JSON; only the
        // node name goes through json_string.
        context = "{\"command_id\":" + std::to_string(next.id) +
                  ",\"cluster_name\":\"local\",\"node_name\":" + json_string(node_name) +
                  ",\"bucket_id\":" + std::to_string(next.bucket) + ",\"command\":" + next.command +
                  "}";
      }
    }
    return Reply::json(200, "{\"version\":\"V023\",\"context\":" + context + "}");
  }

  // /nodes/{node}/commands/{id}/{what}: the command id.
  static std::optional<std::uint64_t> command_of(const RecordedRequest& request) {
    auto parts = path_segments(request.path);
    // Only a path of exactly five segments counts, the id being the fourth; anything else, or a
    // non-decimal id, yields no id and a 400.
    return parts.size() == 5 ? number(parts[3]) : std::nullopt;
  }

  Reply result(const RecordedRequest& request) {
    auto id = command_of(request);
    if (!id) return Reply::text(400, "bad command id");
    std::lock_guard lock(mutex);
    // Any id is recorded, even one that was never handed out or already has a result.
    results.emplace_back(*id, request.body);
    // A result for some other id leaves out set, so the queue stays blocked until the outstanding
    // command itself answers.
    if (out == id) out.reset();
    changed.notify_all();
    return Reply::empty(200);
  }

  Reply heartbeat(const RecordedRequest& request) {
    auto id = command_of(request);
    if (!id) return Reply::text(400, "bad command id");
    std::lock_guard lock(mutex);
    // Heartbeats wake no one: callers read the count with heartbeats() rather than waiting for it.
    ++heartbeats[*id];
    return Reply::empty(200);
  }

  Reply status(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    statuses.push_back(request.body);
    changed.notify_all();
    return Reply::empty(200);
  }
};

// Each handler captures its own copy of the shared_ptr, so State stays alive as long as the server
// keeps the handlers, even after this JobQueue is gone.
JobQueue::JobQueue(FakeServer& server, std::string node_name) : state_(std::make_shared<State>()) {
  state_->node_name = std::move(node_name);
  std::shared_ptr<State> state = state_;
  server.on("GET", "/nodes/*/commands/queue").reply_with([state](const RecordedRequest&) {
    return state->poll();
  });
  server.on("PUT", "/nodes/*/commands/*/result").reply_with([state](const RecordedRequest& r) {
    return state->result(r);
  });
  server.on("PUT", "/nodes/*/commands/*/heartbeat").reply_with([state](const RecordedRequest& r) {
    return state->heartbeat(r);
  });
  server.on("POST", "/nodes/*/update-status").reply_with([state](const RecordedRequest& r) {
    return state->status(r);
  });
}

JobQueue::~JobQueue() = default;

std::uint64_t JobQueue::add(std::uint64_t bucket_id, std::string command) {
  return state_->add(bucket_id, std::move(command));
}

// A copy taken under the lock, so the caller can read it while handlers keep appending.
std::vector<std::pair<std::uint64_t, std::string>> JobQueue::results() const {
  std::lock_guard lock(state_->mutex);
  return state_->results;
}

// The predicate runs before any waiting, so a result already recorded returns at once; on timeout
// the answer is nullopt, and a repeated id yields its first body.
std::optional<std::string> JobQueue::wait_for_result(std::uint64_t command_id,
                                                     std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& [id, body] : state_->results) {
      if (id == command_id) {
        found = body;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t JobQueue::heartbeats(std::uint64_t command_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->heartbeats.find(command_id);
  // A command that never sent a heartbeat counts as 0.
  return it == state_->heartbeats.end() ? 0 : it->second;
}

std::vector<std::string> JobQueue::statuses() const {
  std::lock_guard lock(state_->mutex);
  return state_->statuses;
}

// Only the most recent status counts: a matching body followed by any other status leaves this
// waiting until the matching one is the last again.
bool JobQueue::wait_for_status(const std::string& body, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
      lock, timeout, [&] { return !state_->statuses.empty() && state_->statuses.back() == body; });
}

// Lets a test drive the same queue over HTTP: POST /control/commands/{bucket} with the command's
// JSON as the body queues it and answers with the new id and a newline.
void JobQueue::serve_control(FakeServer& server) {
  std::shared_ptr<State> state = state_;
  server.on("POST", "/control/commands/*").reply_with([state](const RecordedRequest& request) {
    auto parts = path_segments(request.path);
    auto bucket = parts.size() == 3 ? number(parts[2]) : std::nullopt;
    if (!bucket) return Reply::text(400, "the bucket id is a decimal number\n");
    if (request.body.empty()) return Reply::text(400, "the body is the command's JSON\n");
    return Reply::text(200, std::to_string(state->add(*bucket, request.body)) + "\n");
  });
  server.on("GET", "/control/results").reply_with([state](const RecordedRequest&) {
    std::string text;
    std::lock_guard lock(state->mutex);
    // One line per result in arrival order, as "id body".
    for (const auto& [id, body] : state->results) text += std::to_string(id) + " " + body + "\n";
    return Reply::text(200, text);
  });
  server.on("GET", "/control/results/*").reply_with([state](const RecordedRequest& request) {
    auto parts = path_segments(request.path);
    // A malformed id leaves wanted empty, and an empty optional never equals an id, so such a
    // request gets the 404.
    auto wanted = parts.size() == 3 ? number(parts[2]) : std::nullopt;
    std::lock_guard lock(state->mutex);
    for (const auto& [id, body] : state->results) {
      if (wanted == id) return Reply::json(200, body);
    }
    return Reply::text(404, "no result yet\n");
  });
  server.on("GET", "/control/heartbeats").reply_with([state](const RecordedRequest&) {
    std::string text;
    std::lock_guard lock(state->mutex);
    // The map is ordered, so the lines come out by ascending command id.
    for (const auto& [id, count] : state->heartbeats) {
      text += std::to_string(id) + " " + std::to_string(count) + "\n";
    }
    return Reply::text(200, text);
  });
  server.on("GET", "/control/status").reply_with([state](const RecordedRequest&) {
    std::string text;
    std::lock_guard lock(state->mutex);
    for (const auto& body : state->statuses) text += body + "\n";
    return Reply::text(200, text);
  });
}

}  // namespace test_support
