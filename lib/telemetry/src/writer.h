// The non-blocking writer of one output: a bounded queue of complete lines and one
// thread that writes them to the destination. Emitting never waits: a full queue drops
// the new line and counts it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "telemetry/telemetry.h"

namespace telemetry {

// Where a writer thread puts its lines. Only that thread calls it.
class Destination {
 public:
  virtual ~Destination() = default;
  // One complete line; a failure loses that line only.
  virtual void write(std::string_view line) = 0;
  virtual void flush() = 0;
};

// The writer's state, shared by its thread, the emitting side and its guard, so that a
// thread the guard had to give up on still finds everything it uses.
struct WriterGuard::State {
  State(std::unique_ptr<Destination> d, std::size_t capacity)
      : destination(std::move(d)), capacity(capacity) {}

  // Queues `line` unless the queue is full (then counts it as dropped). Never waits.
  void push(std::string line);
  std::uint64_t dropped() const;

  // The body of the writer thread.
  void run();
  // What dropping the guard does (see WriterGuard).
  void shut_down();

  struct Item {
    std::string line;
    bool shutdown = false;
  };

  const std::unique_ptr<Destination> destination;
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable has_items;
  std::condition_variable has_room;
  std::condition_variable acknowledged_changed;
  std::deque<Item> queue;
  std::uint64_t dropped_lines = 0;
  bool acknowledged = false;
  bool ended = false;
  std::thread thread;
};

// Starts the writer thread of `destination`. Fails with the thread's start-up error.
base::Result<std::shared_ptr<WriterGuard::State>, TelemetryError> start_writer(
    std::unique_ptr<Destination> destination, std::size_t capacity);

// The process's standard output (or another descriptor, for tests).
std::unique_ptr<Destination> descriptor_destination(int fd);

}  // namespace telemetry
