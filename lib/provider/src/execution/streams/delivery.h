// Deliveries to the job's bucket that log each try again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"

namespace provider::execution {

// `settings` with each try again logged at WARN under `target` ("Delivery to '{key}'
// failed, trying again in {ms} ms: {error}"), before the hook `settings` had.
vornlib::DeliverySettings logging_retries(vornlib::DeliverySettings settings,
                                          std::string_view target, std::string_view key);

// The end mark of `key`, delivered with its tries again logged under `target`.
boost::asio::awaitable<base::Result<void, vornlib::VornLibError>> deliver_end_mark(
    const vornlib::ApiSession& session, std::uint64_t bucket_id, std::string_view target,
    std::string key, const vornlib::DeliverySettings& delivery);

}  // namespace provider::execution
