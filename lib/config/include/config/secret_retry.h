// When the secret store is asked again after it gave no answer: a store that did not
// answer in time (or refused a lookup, or to take the password a file holds) is not asked
// again until a wait has passed, 10 s at first, doubling up to 5 min, so that a store
// that has just failed costs no second wait, and one that stays away is not asked at every
// poll. Any answer ends the waits.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "platform/secret_store.h"

namespace config::all_configs {

struct SecretRetrySettings {
  std::chrono::milliseconds first{std::chrono::seconds(10)};
  std::chrono::milliseconds longest{std::chrono::minutes(5)};
};

// VORN_SECRET_STORE_RETRY (the first wait) and VORN_SECRET_STORE_RETRY_MAX (the longest),
// in seconds as base::seconds_setting reads them (a bad value is logged as WARN); the
// defaults for what is unset or bad. A longest below the first wait is the first wait.
SecretRetrySettings secret_retry_from_environment();

// Thread safety: every member may be called from any thread.
class SecretRetry {
 public:
  // `clock` null: the real clock; else it must outlive the retry (and is used only
  // from the first call on).
  explicit SecretRetry(SecretRetrySettings settings = {}, base::Clock* clock = nullptr);

  // Whether the store may be asked now: nothing has failed since its last answer, or the
  // wait after the last failure is over.
  bool due() const;
  // While it is not due: the failure that began the wait, for a call that is not made.
  std::optional<platform::SecretStoreError> last_failure() const;

  // What the call that failed was to do: give the password of `name`, or take the one
  // that its file holds, which then stays in the file and in force.
  enum class Call { Lookup, TakeFilePassword };

  // A call for `name` got no answer, or was refused: the next call waits. The first
  // failure after an answer logs WARN, each later one DEBUG, with the wait.
  void failed(std::string_view name, const platform::SecretStoreError& error,
              Call call = Call::Lookup);
  // A call got an answer: after failures, INFO "The secret store answers again".
  void answered();

 private:
  base::Clock& clock() const;

  const SecretRetrySettings settings_;
  base::Clock* const clock_;
  mutable std::mutex mutex_;
  std::optional<base::Clock::SteadyTime> next_try_;  // none: no failure since the last answer
  base::Clock::Duration wait_{};                     // the wait after the last failure
  std::optional<platform::SecretStoreError> failure_;
};

}  // namespace config::all_configs
