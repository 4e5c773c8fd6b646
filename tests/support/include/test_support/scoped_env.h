// Sets or removes an environment variable for the life of the object, then puts the old
// value back. Not thread-safe: the environment is process-wide, so tests that use this
// must not run code reading the environment on other threads at the same time.
#pragma once

#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace test_support
