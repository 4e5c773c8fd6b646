/*
 * Reads the secret-store timeout and retry settings, and keeps, behind one mutex, the back-off
 * state for asking the store again after calls that got no answer. A failure sets the next allowed
 * time, doubling the wait after the first up to the longest setting; an answer clears it. Callers
 * check due() before a call and report failed() or answered() after it. Failures are logged as a
 * warning the first time and at debug level while they repeat.
 */
#include "config/secret_retry.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/seconds_setting.h"
#include "config/all_configs.h"

namespace config::all_configs {
namespace {

constexpr std::string_view kRetryLog = "config::config::all_configs";

// Counted in whole milliseconds, and never none.
std::optional<std::chrono::milliseconds> milliseconds_setting(const char* name) {
  auto seconds = base::seconds_setting(name, kRetryLog);
  if (!seconds) return std::nullopt;
  // duration_cast truncates to whole milliseconds and the floor is one, so 0.0004 s becomes 1 ms
  // rather than no wait.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*seconds));
}

std::string wait_text(base::Clock::Duration wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  // 2000 ms shows as "2 s", 1500 ms as "1500 ms".
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

}  // namespace

std::chrono::milliseconds secret_store_timeout_from_environment() {
  return milliseconds_setting("VORN_SECRET_STORE_TIMEOUT").value_or(platform::kDefaultTimeout);
}

SecretRetrySettings secret_retry_from_environment() {
  SecretRetrySettings settings;
  if (auto first = milliseconds_setting("VORN_SECRET_STORE_RETRY")) settings.first = *first;
  if (auto longest = milliseconds_setting("VORN_SECRET_STORE_RETRY_MAX")) {
    settings.longest = *longest;
  }
  // The longest wait is never below the first: first 30 s with longest 10 s gives longest 30 s.
  settings.longest = std::max(settings.longest, settings.first);
  return settings;
}

SecretRetry::SecretRetry(SecretRetrySettings settings, base::Clock* clock)
    : settings_(settings), clock_(clock) {}

// Without a clock given, the real clock is used.
base::Clock& SecretRetry::clock() const { return clock_ ? *clock_ : base::real_clock(); }

bool SecretRetry::due() const {
  std::lock_guard lock(mutex_);
  // Due when no failure is pending or its wait has run out.
  return !next_try_ || clock().now() >= *next_try_;
}

std::optional<platform::SecretStoreError> SecretRetry::last_failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void SecretRetry::failed(std::string_view name, const platform::SecretStoreError& error,
                         Call call) {
  std::lock_guard lock(mutex_);
  const bool first = !next_try_;
  // With first 1 s and longest 8 s, successive failures wait 1, 2, 4, 8, 8 s.
  wait_ = first ? base::Clock::Duration(settings_.first)
                : std::min<base::Clock::Duration>(wait_ * 2, settings_.longest);
  next_try_ = clock().now() + wait_;
  failure_ = error;
  if (call == Call::TakeFilePassword) {
    const std::string_view what =
        error.kind() == platform::SecretStoreError::Kind::Failed ? "refused" : "did not take";
    if (first) {
      VORN_WARN(kRetryLog,
                "The secret store {} the {} password: {}; it stays in its configuration file and "
                "in force, asking again in {}",
                what, name, error.message(), wait_text(wait_));
    } else {
      VORN_DEBUG(kRetryLog, "The secret store still {} the {} password: {}; asking again in {}",
                 what, name, error.message(), wait_text(wait_));
    }
    return;
  }
  if (first) {
    VORN_WARN(kRetryLog,
              "The secret store did not answer for the {} password: {}; asking again in {}", name,
              error.message(), wait_text(wait_));
  } else {
    VORN_DEBUG(kRetryLog,
               "The secret store still did not answer for the {} password: {}; asking again in {}",
               name, error.message(), wait_text(wait_));
  }
}

void SecretRetry::answered() {
  std::lock_guard lock(mutex_);
  // Nothing to clear, and no "answers again" line, unless a failure was pending.
  if (!next_try_) return;
  next_try_.reset();
  failure_.reset();
  VORN_INFO(kRetryLog, "The secret store answers again");
}

}  // namespace config::all_configs
