#include "base/async_mutex.h"

#include <cassert>
#include <condition_variable>
#include <mutex>

#include "base/run_time.h"
#include "wakeup.h"

namespace base {

// One place in the line. It lives on the waiter's own stack or coroutine frame and is
// linked into the line while `queued`; `granted` says the lock was handed to it.
struct AsyncMutex::Waiter {
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
  bool queued = false;
  bool granted = false;
  std::shared_ptr<detail::Wakeup> wakeup;  // an awaiting coroutine; empty for a thread
  std::condition_variable woken;           // a blocked thread
};

struct AsyncMutex::Impl {
  mutable std::mutex mutex;  // guards everything below
  bool locked = false;       // stays true while the lock passes from holder to waiter
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  std::size_t count = 0;
  mutable std::condition_variable line_grew;  // for wait_for_waiting

  void push(Waiter* w) {
    w->prev = tail;
    w->next = nullptr;
    (tail ? tail->next : head) = w;
    tail = w;
    w->queued = true;
    ++count;
    line_grew.notify_all();
  }

  void erase(Waiter* w) {
    (w->prev ? w->prev->next : head) = w->next;
    (w->next ? w->next->prev : tail) = w->prev;
    w->queued = false;
    --count;
  }

  Waiter* pop() {
    Waiter* w = head;
    if (w) erase(w);
    return w;
  }
};

// Takes a coroutine's place out of the line when the coroutine leaves `lock` without
// the guard: cancelled, or its frame destroyed at the run time's shut-down. If the lock
// had already been handed to it, it hands the lock on.
class AsyncMutex::LeaveLine {
 public:
  LeaveLine(AsyncMutex* mutex, Waiter* waiter) : mutex_(mutex), waiter_(waiter) {}
  LeaveLine(const LeaveLine&) = delete;
  LeaveLine& operator=(const LeaveLine&) = delete;
  ~LeaveLine() {
    if (taken) return;
    bool pass_on = false;
    {
      std::lock_guard lock(mutex_->impl_->mutex);
      if (waiter_->queued) {
        mutex_->impl_->erase(waiter_);
      } else {
        pass_on = waiter_->granted;
      }
    }
    if (pass_on) mutex_->unlock();
  }
  bool taken = false;

 private:
  AsyncMutex* mutex_;
  Waiter* waiter_;
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}

AsyncMutex::~AsyncMutex() {
  assert(!impl_->locked && impl_->head == nullptr && "AsyncMutex destroyed while in use");
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = other.mutex_;
    other.mutex_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto* mutex = mutex_) {
    mutex_ = nullptr;
    mutex->unlock();
  }
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  Waiter waiter;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->locked) {
      waiter.wakeup = std::make_shared<detail::Wakeup>();
      impl_->push(&waiter);
    } else {
      impl_->locked = true;
    }
  }
  if (!waiter.wakeup) co_return Guard(this);
  LeaveLine leave(this, &waiter);
  co_await waiter.wakeup->wait();
  leave.taken = true;
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(impl_->mutex);
  // Held while anyone waits: the lock passes from holder to waiter.
  if (impl_->locked) return Guard();
  impl_->locked = true;
  return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  assert(!on_run_time_thread() && "AsyncMutex::lock_blocking called on a run-time thread");
  std::unique_lock lock(impl_->mutex);
  if (!impl_->locked) {
    impl_->locked = true;
    return Guard(this);
  }
  Waiter waiter;
  impl_->push(&waiter);
  waiter.woken.wait(lock, [&] { return waiter.granted; });
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->count;
}

bool AsyncMutex::wait_for_waiting(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->line_grew.wait_for(lock, limit, [&] { return impl_->count >= count; });
}

void AsyncMutex::unlock() {
  std::shared_ptr<detail::Wakeup> next;
  {
    std::lock_guard lock(impl_->mutex);
    assert(impl_->locked);
    Waiter* waiter = impl_->pop();
    if (!waiter) {
      impl_->locked = false;
      return;
    }
    waiter->granted = true;
    if (!waiter->wakeup) {
      // Under the lock: the condition variable lives on the blocked thread's stack.
      waiter->woken.notify_one();
      return;
    }
    next = waiter->wakeup;
  }
  // Outside the lock: a shut-down context may destroy the waiter's frame right here,
  // and its LeaveLine takes the lock. A waiter cancelled meanwhile (`fire` false) hands
  // the lock on from its own LeaveLine.
  next->fire();
}

}  // namespace base
