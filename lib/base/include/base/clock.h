// The clock seam: every reading of time and every timed wait goes through a Clock, so
// timing logic runs on virtual time in tests.
//
//   co_await clock.sleep_for(std::chrono::milliseconds(100));
//   if (clock.now() >= next_run) ...
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/race.h"

namespace base {

// A clock that keeps counting while the machine is suspended (CLOCK_BOOTTIME), unlike
// the steady clock, which stops.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// A wall-clock instant in the local time zone of the system (localtime_r).
struct LocalTime {
  int year = 1970;
  int month = 1;    // 1 January .. 12 December
  int day = 1;      // 1 .. 31
  int weekday = 3;  // days since Monday: 0 Monday .. 6 Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;  // 0 .. 60 (60 only for a leap second the zone data knows)
  std::uint32_t nanosecond = 0;
  long utc_offset_seconds = 0;  // east of UTC positive
};

// The local time of `wall`, a system_clock (UTC) instant, in the zone the process has in
// force: the one its last tzset() read (the agent's configuration store reads it anew when
// the zone's file changes). No file-system call, once a zone has been read.
LocalTime to_local_time(std::chrono::system_clock::time_point wall);

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using BootTime = BootClock::time_point;

  virtual ~Clock() = default;

  // The monotonic clock every deadline and interval is measured on.
  virtual SteadyTime now() const = 0;
  // UTC wall time.
  virtual WallTime wall_now() const = 0;
  // The clock that counts across suspend.
  virtual BootTime boot_now() const = 0;
  // The local time of wall_now().
  LocalTime local_now() const { return to_local_time(wall_now()); }

  // Resumes once now() has reached `deadline`; at once (after one trip through the
  // executor) when it already has. Cancellation through the awaiting coroutine's
  // cancellation slot ends the wait with boost::system::system_error(operation_aborted).
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline);
  boost::asio::awaitable<void> sleep_for(Duration duration) {
    return sleep_until(now() + duration);
  }
  // The same as a quiet wait: Done once `deadline` has come, Cancelled (without
  // throwing) when cancelled; for the side of a race that is expected to lose.
  virtual boost::asio::awaitable<WaitEnd> sleep_until_quietly(SteadyTime deadline) = 0;
  // The same, cancelled through `slot` instead of the awaiting coroutine's: for a wait
  // that something other than its awaiter cuts short, without a coroutine spawned for it.
  virtual boost::asio::awaitable<WaitEnd> sleep_until_quietly(
      SteadyTime deadline, boost::asio::cancellation_slot slot) = 0;
  boost::asio::awaitable<WaitEnd> sleep_for_quietly(Duration duration) {
    return sleep_until_quietly(now() + duration);
  }
};

// Real time; waits on Asio steady timers of the awaiting coroutine's executor.
// Stateless and thread-safe.
class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  BootTime boot_now() const override { return BootClock::now(); }
  boost::asio::awaitable<WaitEnd> sleep_until_quietly(SteadyTime deadline) override;
  boost::asio::awaitable<WaitEnd> sleep_until_quietly(SteadyTime deadline,
                                                      boost::asio::cancellation_slot slot) override;
};

// The process's real clock, for production code that is handed no other.
Clock& real_clock();

// Time that only moves when a test moves it. Steady, wall and boot time move together,
// from the instants given at construction. `advance` completes every wait that has
// fallen due, in order of due time (waits due at the same instant in the order they
// began). Waits end on their own coroutines' executors, never inside `advance`.
//
// Thread safety: all members may be called from any thread at once. The clock must
// outlive the coroutines that wait on it or its frames' destruction.
class VirtualClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z wall time, with steady and boot time far enough from
  // their epochs that tests may subtract from them.
  VirtualClock();
  explicit VirtualClock(WallTime wall_start);
  ~VirtualClock() override;

  SteadyTime now() const override;
  WallTime wall_now() const override;
  BootTime boot_now() const override;
  boost::asio::awaitable<WaitEnd> sleep_until_quietly(SteadyTime deadline) override;
  boost::asio::awaitable<WaitEnd> sleep_until_quietly(SteadyTime deadline,
                                                      boost::asio::cancellation_slot slot) override;

  // Moves time forward by `duration` (not negative) and completes the waits now due.
  void advance(Duration duration);
  // The number of coroutines waiting on this clock now.
  std::size_t sleepers() const;
  // The earliest deadline among the waits, if any.
  std::optional<SteadyTime> next_deadline() const;
  // Blocks until at least `count` coroutines wait on this clock, so that a test can move
  // time once the code under test has gone to sleep. `limit` (real time) only bounds a
  // broken test; false when it ran out.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Blocks until at most `count` coroutines wait on this clock: the waits that time
  // released have ended, or the code under test has given up a wait it no longer needs.
  bool wait_for_sleepers_at_most(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  class LeaveSleepers;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
