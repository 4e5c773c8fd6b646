/*
 * Provides the clocks the code sleeps on and reads time from. RealClock waits on asio steady
 * timers. VirtualClock keeps its own elapsed time under a mutex and a map of parked waiters
 * ordered by deadline; `advance` moves time forward and fires every waiter that has come due. Each
 * waiter removes itself through LeaveSleepers when cancelled or destroyed. Tests can poll
 * `sleepers`, `next_deadline` and `wait_for_sleepers*` to learn when coroutines have parked, and
 * only then call `advance`.
 */
#include "base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <time.h>

#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "wakeup.h"

namespace base {

namespace asio = boost::asio;

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the system is suspended, unlike the steady clock.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

LocalTime to_local_time(std::chrono::system_clock::time_point wall) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(wall.time_since_epoch());
  // floor, not truncation, keeps the nanosecond part non-negative: -1.5 s gives seconds_part -2 s
  // and nanosecond 500000000.
  auto seconds_part = floor<seconds>(since_epoch);
  time_t t = static_cast<time_t>(seconds_part.count());
  // In the zone the process read last (platform::read_local_zone): localtime_r looks at
  // no file once a zone has been read, where tzset would look at the zone's file again.
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime local;
  local.year = tm.tm_year + 1900;
  local.month = tm.tm_mon + 1;
  local.day = tm.tm_mday;
  // Shifts to a Monday-first week: tm_wday 1 (Monday) becomes 0, and 0 (Sunday) becomes 6.
  local.weekday = (tm.tm_wday + 6) % 7;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  local.nanosecond = static_cast<std::uint32_t>((since_epoch - seconds_part).count());
  local.utc_offset_seconds = tm.tm_gmtoff;
  return local;
}

asio::awaitable<void> Clock::sleep_until(SteadyTime deadline) {
  auto wait = sleep_until_quietly(deadline);
  WaitEnd end = co_await std::move(wait);
  // Any cancellation becomes operation_aborted; callers that want a plain result use
  // sleep_until_quietly instead.
  if (end == WaitEnd::Cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<WaitEnd> RealClock::sleep_until_quietly(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Every timer error, not only operation_aborted, reads as Cancelled.
  co_return ec ? WaitEnd::Cancelled : WaitEnd::Done;
}

asio::awaitable<WaitEnd> RealClock::sleep_until_quietly(SteadyTime deadline,
                                                        asio::cancellation_slot slot) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  co_return ec ? WaitEnd::Cancelled : WaitEnd::Done;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

struct VirtualClock::Impl {
  using Key = std::pair<SteadyTime, std::uint64_t>;  // deadline, then order of arrival

  mutable std::mutex mutex;  // guards the fields below
  // Notified whenever a waiter is added or removed, so the wait_for_sleepers* calls can see the
  // count change.
  mutable std::condition_variable sleepers_changed;
  SteadyTime steady_start;
  WallTime wall_start;
  BootTime boot_start;
  Duration elapsed{0};
  std::uint64_t arrivals = 0;
  // Ordered by Key, so begin() is always the earliest deadline.
  std::map<Key, std::shared_ptr<detail::Wakeup>> sleepers;

  SteadyTime now() const { return steady_start + elapsed; }
};

namespace {

constexpr std::chrono::hours kMonotonicStart(1000);
constexpr std::chrono::seconds kDefaultWallStart(1704067200);  // 2024-01-01T00:00:00Z

}  // namespace

// Takes a wait off the clock when its coroutine leaves it without being woken:
// cancelled, or its frame destroyed at the run time's shut-down.
class VirtualClock::LeaveSleepers {
 public:
  LeaveSleepers(std::shared_ptr<Impl> impl, Impl::Key key) : impl_(std::move(impl)), key_(key) {}
  LeaveSleepers(const LeaveSleepers&) = delete;
  LeaveSleepers& operator=(const LeaveSleepers&) = delete;
  // The erase finds nothing if advance already took the waiter off to wake it; then there is no
  // change to announce.
  ~LeaveSleepers() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->sleepers.erase(key_) != 0) impl_->sleepers_changed.notify_all();
  }

 private:
  // Shared, so the Impl outlives the VirtualClock for as long as any parked waiter's frame does.
  std::shared_ptr<Impl> impl_;
  Impl::Key key_;
};

VirtualClock::VirtualClock() : VirtualClock(WallTime(kDefaultWallStart)) {}

VirtualClock::VirtualClock(WallTime wall_start) : impl_(std::make_shared<Impl>()) {
  impl_->steady_start = SteadyTime(kMonotonicStart);
  impl_->boot_start = BootTime(kMonotonicStart);
  impl_->wall_start = wall_start;
}

VirtualClock::~VirtualClock() = default;

Clock::SteadyTime VirtualClock::now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now();
}

Clock::WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(impl_->mutex);
  // elapsed is truncated to the wall clock's resolution.
  return impl_->wall_start + std::chrono::duration_cast<WallTime::duration>(impl_->elapsed);
}

Clock::BootTime VirtualClock::boot_now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boot_start + impl_->elapsed;
}

asio::awaitable<WaitEnd> VirtualClock::sleep_until_quietly(SteadyTime deadline) {
  // Cancelling the calling coroutine cancels the wait.
  asio::cancellation_slot own = (co_await asio::this_coro::cancellation_state).slot();
  co_return co_await sleep_until_quietly(deadline, own);
}

asio::awaitable<WaitEnd> VirtualClock::sleep_until_quietly(SteadyTime deadline,
                                                           asio::cancellation_slot slot) {
  // This local copy keeps the Impl alive inside this coroutine frame, even if the clock is
  // destroyed while it waits.
  auto impl = impl_;
  std::shared_ptr<detail::Wakeup> wakeup;
  Impl::Key key;
  {
    std::lock_guard lock(impl->mutex);
    // A deadline at or before the current virtual time parks nothing.
    if (deadline > impl->now()) {
      wakeup = std::make_shared<detail::Wakeup>();
      key = {deadline, impl->arrivals++};
      impl->sleepers.emplace(key, wakeup);
      impl->sleepers_changed.notify_all();
    }
  }
  if (!wakeup) {
    // Like a real timer that has already expired: one trip through the executor.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return WaitEnd::Done;
  }
  LeaveSleepers leave(impl, key);
  WaitEnd end = co_await wakeup->wait_quietly(slot);
  co_return end;
}

void VirtualClock::advance(Duration duration) {
  assert(duration >= Duration::zero() && "virtual time only moves forward");
  std::vector<std::shared_ptr<detail::Wakeup>> due;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->elapsed += duration;
    auto now = impl_->now();
    auto& sleepers = impl_->sleepers;
    // For example, with sleepers at +5 s and +10 s, advancing 7 s takes only the first one; the
    // second stays parked.
    while (!sleepers.empty() && sleepers.begin()->first.first <= now) {
      due.push_back(std::move(sleepers.begin()->second));
      sleepers.erase(sleepers.begin());
    }
    if (!due.empty()) impl_->sleepers_changed.notify_all();
  }
  // In deadline order; each wake-up is posted to its waiter's executor.
  for (auto& wakeup : due) wakeup->fire();
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sleepers.size();
}

std::optional<Clock::SteadyTime> VirtualClock::next_deadline() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->sleepers.empty()) return std::nullopt;
  return impl_->sleepers.begin()->first.first;
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Returns false if `limit` passes before at least `count` waiters are parked; the predicate is
  // checked first, so a count that is already met returns at once.
  return impl_->sleepers_changed.wait_for(lock, limit,
                                          [&] { return impl_->sleepers.size() >= count; });
}

bool VirtualClock::wait_for_sleepers_at_most(std::size_t count,
                                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The mirror of wait_for_sleepers: waits until no more than `count` waiters remain parked.
  return impl_->sleepers_changed.wait_for(lock, limit,
                                          [&] { return impl_->sleepers.size() <= count; });
}

}  // namespace base
