// Sets or removes environment variables for the life of the object, then puts the old
// values back. Not thread-safe: the environment is process-wide, so tests that use this
// must not run code reading the environment on other threads at the same time.
// Header-only, so that tests of the lower libraries can use it without linking the rest
// of the test support.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { put(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

  ScopedEnv& set(const std::string& name, const std::string& value) { return put(name, value); }
  ScopedEnv& unset(const std::string& name) { return put(name, std::nullopt); }
  // nullopt removes the variable.
  ScopedEnv& put(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support
