// A first-come, first-served mutex for coroutines and plain threads alike.
//
// Tasks on the run time wait with `co_await m.lock()`; the main, signal and tray
// threads, which run no io_context, wait with `m.lock_blocking()`. Both kinds of waiters
// queue in one line and get the lock strictly in the order in which they asked for it.
// Unlocking hands the lock straight to the first waiter, so nobody can overtake it.
//
//   base::AsyncMutex::Guard held = co_await record.mutex.lock();
//   record.running = true;
//   // unlocked when `held` goes out of scope (or is moved away and destroyed)
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace base {

// Thread safety: all members may be called from any thread at once. The mutex must
// outlive its guards and its waiters.
class AsyncMutex {
 public:
  // Holds the lock until destroyed, moved from into another guard, or `unlock`ed.
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases the lock early; nothing when the guard holds nothing.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock behind every earlier waiter. Cancelling the awaiting coroutine
  // (through its cancellation slot) leaves the line and throws
  // boost::system::system_error(operation_aborted); a coroutine frame destroyed while
  // waiting leaves the line too, handing the lock on if it had just been given it.
  boost::asio::awaitable<Guard> lock();

  // The lock at once when it is free and nobody waits for it, else a guard that holds
  // nothing: for a caller that awaits lock() only when it must, sparing a coroutine of
  // its own for the lock that nobody holds.
  Guard try_lock();

  // Blocks the calling thread until the lock is its turn. Forbidden on a run-time thread
  // (see base/run_time.h): that thread may be the one the holder needs to finish on.
  // Asserted in debug builds.
  Guard lock_blocking();

  // The number of waiters in line now: a snapshot for tests and diagnostics.
  std::size_t waiting() const;
  // Blocks until at least `count` waiters are in line: for a test that must know a
  // thread or task has asked for the lock before it looks at what that one then does.
  // `limit` only bounds a broken test; false when it ran out.
  bool wait_for_waiting(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  struct Waiter;
  class LeaveLine;
  void unlock();
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
