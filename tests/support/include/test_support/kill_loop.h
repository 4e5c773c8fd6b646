// The settings of the crash tests' kill loops, from the environment, so that a longer or
// a repeated run is one variable away:
//   VORN_CRASH_KILLS  how many times a loop kills its program (default: the test's own);
//   VORN_CRASH_SECONDS  the time after which a loop stops early, however many kills it
//                     has done, so that a loaded machine does fewer of them instead of
//                     running into the test's time-out (default 120; 0: no limit);
//   VORN_CRASH_SEED   the seed of the random kill points (default: drawn, and printed so
//                     that a failing run can be repeated).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace test_support {

inline int crash_kills(int default_kills) {
  const char* text = std::getenv("VORN_CRASH_KILLS");
  return text && *text ? std::atoi(text) : default_kills;
}

inline std::mt19937_64 crash_random() {
  const char* text = std::getenv("VORN_CRASH_SEED");
  const unsigned long long seed =
      text && *text ? std::strtoull(text, nullptr, 10) : std::random_device{}();
  std::printf("VORN_CRASH_SEED=%llu\n", seed);
  return std::mt19937_64(seed);
}

// Whether a kill loop goes on after `done` kills: until the count, or the time limit
// from its construction.
class KillBudget {
 public:
  explicit KillBudget(int default_kills)
      : kills_(crash_kills(default_kills)), until_(std::chrono::steady_clock::now()) {
    const char* text = std::getenv("VORN_CRASH_SECONDS");
    seconds_ = text && *text ? std::atoi(text) : 120;
    until_ += std::chrono::seconds(seconds_);
  }
  int kills() const { return kills_; }
  bool more(int done) const {
    return done < kills_ && (seconds_ == 0 || std::chrono::steady_clock::now() < until_);
  }

 private:
  int kills_;
  int seconds_ = 0;
  std::chrono::steady_clock::time_point until_;
};

// A point in [0, `most`], uniformly.
inline std::chrono::microseconds random_delay(std::mt19937_64& random,
                                              std::chrono::microseconds most) {
  std::uniform_int_distribution<long long> pick(0, most.count());
  return std::chrono::microseconds(pick(random));
}

}  // namespace test_support
