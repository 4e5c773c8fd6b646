/*
 * Runs one writer thread per output and the guard that stops it. push appends to the bounded queue
 * under the mutex and wakes the thread; run takes the whole queue at once, writes it outside the
 * lock and flushes after each batch. shut_down queues a shutdown item and waits for the thread to
 * acknowledge it, detaching the thread instead when either wait runs out. The thread lambda, the
 * sink and the guard each hold the state through a shared_ptr.
 */
#include "writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace telemetry {
namespace {

// Writes all of `bytes` to `fd`; false on an error (the rest is lost).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write is not an error: the written prefix is removed and the rest is written again.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Does not own its descriptor: it never closes it, so standard output stays open.
class DescriptorDestination final : public Destination {
 public:
  explicit DescriptorDestination(int fd) : fd_(fd) {}
  // The result is ignored; a failed write loses the rest of that line only.
  void write(std::string_view line) override { write_all(fd_, line); }
  void flush() override {}

 private:
  int fd_;
};

}  // namespace

void WriterGuard::State::push(std::string line) {
  {
    std::lock_guard lock(mutex);
    // With a capacity of zero every line is dropped.
    if (queue.size() >= capacity) {
      ++dropped_lines;
      return;
    }
    queue.push_back(Item{std::move(line)});
  }
  // Notified after the lock is released, so the woken thread does not block on it at once.
  has_items.notify_one();
}

std::uint64_t WriterGuard::State::dropped() const {
  std::lock_guard lock(mutex);
  return dropped_lines;
}

void WriterGuard::State::run() {
  std::deque<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // Taking the whole queue in one swap frees it again immediately, so push fails only when a
      // full capacity arrives while one batch is being written.
      has_items.wait(lock, [&] { return !queue.empty(); });
      // The first line and every line already behind it, written without waiting.
      batch.swap(queue);
    }
    // Wakes a shut_down that is waiting for room for its shutdown item.
    has_room.notify_all();
    for (auto& item : batch) {
      // Lines that follow the shutdown item in the same batch are never written.
      if (item.shutdown) {
        destination->flush();
        {
          std::lock_guard lock(mutex);
          acknowledged = true;
        }
        // shut_down may join only after this; the second flush and setting ended follow, and the
        // lock taken for ended is released when run returns.
        acknowledged_changed.notify_all();
        destination->flush();
        std::lock_guard lock(mutex);
        ended = true;
        return;
      }
      destination->write(item.line);
    }
    batch.clear();
    destination->flush();
  }
}

void WriterGuard::State::shut_down() {
  using namespace std::chrono_literals;
  std::unique_lock lock(mutex);
  // The thread already finished its shutdown, so there is nothing to queue and it only needs
  // joining.
  if (ended) {
    lock.unlock();
    if (thread.joinable()) thread.join();
    return;
  }
  // Waits up to 100 ms for the queue to drop below capacity; the shutdown item may then make the
  // queue one item over capacity.
  if (!has_room.wait_for(lock, 100ms, [&] { return queue.size() < capacity; })) {
    lock.unlock();
    std::fputs("Failed to send shutdown signal to logging worker. Error: Shutdown\n", stdout);
    std::fflush(stdout);
    // The thread keeps its share of this state and goes on writing.
    thread.detach();
    return;
  }
  queue.push_back(Item{{}, true});
  has_items.notify_one();
  // The wait releases the mutex, letting run take the queue and set acknowledged; after 1 s the
  // thread is detached and keeps writing on its own copy of the state.
  bool done = acknowledged_changed.wait_for(lock, 1s, [&] { return acknowledged; });
  lock.unlock();
  if (done) {
    thread.join();
  } else {
    thread.detach();
  }
}

base::Result<std::shared_ptr<WriterGuard::State>, TelemetryError> start_writer(
    std::unique_ptr<Destination> destination, std::size_t capacity) {
  auto state = std::make_shared<WriterGuard::State>(std::move(destination), capacity);
  try {
    // The lambda captures the shared_ptr, which keeps the state alive for as long as the thread
    // runs, even after the guard is gone.
    state->thread = std::thread([state] { state->run(); });
  } catch (const std::system_error& e) {
    return TelemetryError{"failed to spawn the logging writer thread", e.what()};
  }
  return state;
}

std::unique_ptr<Destination> descriptor_destination(int fd) {
  return std::make_unique<DescriptorDestination>(fd);
}

WriterGuard::WriterGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
WriterGuard::~WriterGuard() { release(); }
WriterGuard::WriterGuard(WriterGuard&& other) noexcept = default;
WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    // The writer this guard already holds is shut down before it takes over the other one.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void WriterGuard::release() {
  // Moving out empties state_, so a moved-from guard or a second release does nothing.
  if (auto state = std::move(state_)) state->shut_down();
}

}  // namespace telemetry
