/*
 * Wraps deliveries to the job's bucket so that each retry is logged at WARN before any retry hook
 * the caller already set runs. It also delivers a key's end mark through that wrapper.
 */
#include "execution/streams/delivery.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/walled.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;

vornlib::DeliverySettings logging_retries(vornlib::DeliverySettings settings,
                                          std::string_view target, std::string_view key) {
  // The earlier hook is moved into the lambda and the key is copied into a string, so the new hook
  // does not depend on the caller's key. `target` is captured only as a view, so it must outlive
  // the settings.
  settings.on_retry = [told = std::move(settings.on_retry), target, key = std::string(key)](
                          const vornlib::VornLibError& error, base::Clock::Duration wait) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    VORN_WARN(target, "Delivery to '{}' failed, trying again in {} ms: {}", key, ms,
              error.display());
    if (told) told(error, wait);
  };
  return settings;
}

asio::awaitable<base::Result<void, vornlib::VornLibError>> deliver_end_mark(
    const vornlib::ApiSession& session, std::uint64_t bucket_id, std::string_view target,
    std::string key, const vornlib::DeliverySettings& delivery) {
  auto settings = logging_retries(delivery, target, key);
  // The key is moved into the call only after the settings were built, because logging_retries has
  // already copied it.
  auto marking = vornlib::deliver_job_file_eof(session, bucket_id, std::move(key), settings);
  co_return co_await std::move(marking);
}

}  // namespace provider::execution
