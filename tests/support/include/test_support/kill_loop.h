// The settings of the crash tests' kill loops, from the environment, so that a longer or
// a repeated run is one variable away:
//   VORN_CRASH_KILLS  how many times a loop kills its program (default: the test's own);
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

// A point in [0, `most`], uniformly.
inline std::chrono::microseconds random_delay(std::mt19937_64& random,
                                              std::chrono::microseconds most) {
  std::uniform_int_distribution<long long> pick(0, most.count());
  return std::chrono::microseconds(pick(random));
}

}  // namespace test_support
