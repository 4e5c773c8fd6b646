// The job's bucket on the server: where a job's output goes and its input and files come
// from, reached through the job's own copy of the session, with how deliveries to it are
// tried.
//
//   JobBucket bucket(task.session, task.bucket_id, settings.bucket_delivery);
//   auto sent = co_await bucket.deliver("#stdout", bytes, kOutputLog);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vornlib/buckets.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"
#include "vornlib/messages/files.h"

namespace provider::execution {

class JobBucket {
 public:
  JobBucket(vornlib::ApiSession session, std::uint64_t id, vornlib::DeliverySettings delivery = {});

  // `bytes` appended to `key`, delivered through server errors and outages as the
  // bucket's delivery settings say; each try again is logged at WARN under `target`
  // ("Delivery to '{key}' failed, trying again in {ms} ms: {error}") before the settings'
  // own hook is told.
  boost::asio::awaitable<base::Result<void, vornlib::VornLibError>> deliver(
      std::string key, std::string_view bytes, std::string_view target) const;
  // The end mark of `key`, delivered the same way.
  boost::asio::awaitable<base::Result<void, vornlib::VornLibError>> deliver_end(
      std::string key, std::string_view target) const;

  // `text` appended to `key` in one request, not tried again.
  boost::asio::awaitable<base::Result<void, vornlib::VornLibError>> put(
      std::string key, std::string_view text) const;

  // `key` read from its start, as it arrives.
  boost::asio::awaitable<base::Result<vornlib::TaskStream, vornlib::VornLibError>> open(
      std::string key) const;
  // The files listed under `prefix`.
  boost::asio::awaitable<base::Result<vornlib::messages::ListFiles, vornlib::VornLibError>> list(
      std::string prefix) const;

 private:
  vornlib::DeliverySettings logging_retries(std::string_view target, std::string_view key) const;

  vornlib::ApiSession session_;
  std::uint64_t id_;
  vornlib::DeliverySettings delivery_;
};

}  // namespace provider::execution
