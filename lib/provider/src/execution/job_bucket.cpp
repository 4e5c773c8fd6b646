/*
 * Wraps one job's bucket on the server. Each call passes the stored session, the bucket id and a
 * key to the matching vornlib function, then awaits that function's result. Only deliver and
 * deliver_end take delivery settings, and both get them from logging_retries; put, open and list
 * pass none.
 */
#include "execution/job_bucket.h"

#include <chrono>
#include <utility>

#include "base/log.h"

namespace provider::execution {

namespace asio = boost::asio;
using vornlib::VornLibError;

JobBucket::JobBucket(vornlib::ApiSession session, std::uint64_t id,
                     vornlib::DeliverySettings delivery)
    : session_(std::move(session)), id_(id), delivery_(std::move(delivery)) {}

// Copies delivery_ and wraps the copy's on_retry so each retry is logged under `target` before the
// earlier hook runs. The hook is moved out of the copy, so delivery_ keeps its own. The lambda
// holds `target` as a view, so the text behind it must outlive the returned settings. It copies
// `key`, because the callers move their key away right after this call.
vornlib::DeliverySettings JobBucket::logging_retries(std::string_view target,
                                                     std::string_view key) const {
  vornlib::DeliverySettings settings = delivery_;
  settings.on_retry = [told = std::move(settings.on_retry), target, key = std::string(key)](
                          const VornLibError& error, base::Clock::Duration wait) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    VORN_WARN(target, "Delivery to '{}' failed, trying again in {} ms: {}", key, ms,
              error.display());
    // With no earlier hook, a retry is only logged.
    if (told) told(error, wait);
  };
  return settings;
}

asio::awaitable<base::Result<void, VornLibError>> JobBucket::deliver(
    std::string key, std::string_view bytes, std::string_view target) const {
  // Built before `key` is moved into the request below, while `key` still holds its text.
  auto settings = logging_retries(target, key);
  auto delivering = vornlib::deliver_job_file_data(session_, id_, std::move(key), bytes, settings);
  co_return co_await std::move(delivering);
}

asio::awaitable<base::Result<void, VornLibError>> JobBucket::deliver_end(
    std::string key, std::string_view target) const {
  auto settings = logging_retries(target, key);
  auto marking = vornlib::deliver_job_file_eof(session_, id_, std::move(key), settings);
  co_return co_await std::move(marking);
}

asio::awaitable<base::Result<void, VornLibError>> JobBucket::put(std::string key,
                                                                 std::string_view text) const {
  auto putting = vornlib::put_job_file_data(session_, id_, std::move(key), text);
  co_return co_await std::move(putting);
}

asio::awaitable<base::Result<vornlib::TaskStream, VornLibError>> JobBucket::open(
    std::string key) const {
  auto opening = vornlib::get_task_stream_data(session_, id_, std::move(key));
  co_return co_await std::move(opening);
}

asio::awaitable<base::Result<vornlib::messages::ListFiles, VornLibError>> JobBucket::list(
    std::string prefix) const {
  auto listing = vornlib::list_files(session_, id_, std::move(prefix));
  co_return co_await std::move(listing);
}

}  // namespace provider::execution
