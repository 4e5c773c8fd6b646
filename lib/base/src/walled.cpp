/*
 * Gives tests a way to make a named point in the code throw std::bad_alloc on a chosen pass, and
 * turns a caught exception into readable text. Every point shares one global State under its
 * mutex, so arming a second point overwrites the first. The atomic flag lets pass return without
 * taking the lock while nothing is armed.
 */
#include "base/walled.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

namespace base {

// Rethrows the stored exception to read its message; anything not derived from std::exception gets
// the fixed text.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace fault_point {
namespace {

// The fast path of every pass: set only while a test has a point armed.
std::atomic<bool> any_armed{false};

struct State {
  std::mutex mutex;
  std::string name;
  std::size_t nth = 0;
  std::size_t passes = 0;
  bool fired = false;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void pass(const char* name) {
  if (!any_armed.load(std::memory_order_acquire)) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (s.name != name) return;
  // Passes are counted from zero: with nth 2, the third matching pass throws, and later passes are
  // still counted but never throw again.
  if (s.passes++ != s.nth) return;
  s.fired = true;
  lock.unlock();
  throw std::bad_alloc();
}

// Arming resets the count and the fired flag, then publishes the flag last so a pass that sees it
// also sees the new name.
Armed::Armed(std::string name, std::size_t nth) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.name = std::move(name);
  s.nth = nth;
  s.passes = 0;
  s.fired = false;
  any_armed.store(true, std::memory_order_release);
}

Armed::~Armed() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  any_armed.store(false, std::memory_order_release);
  s.name.clear();
}

bool Armed::fired() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.fired;
}

std::size_t Armed::passes() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.passes;
}

}  // namespace fault_point
}  // namespace base
