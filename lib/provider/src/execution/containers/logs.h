// A container's logs so far, copied into the job's "#stdout" and "#stderr".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/encoding.h"
#include "execution/job_bucket.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// follow=false, stdout, stderr, since=0, until=0, timestamps=false, tail (decimal or "all").
engine::Query logs_query(bool stdout, bool stderr, std::optional<std::uint64_t> tail);

// The logs request for the container, forwarded with both keys served (so both end marks
// are sent); the forwarding's failure is the outcome.
boost::asio::awaitable<base::Result<void, ProviderError>> stream_container_logs(
    std::string container, bool stdout, bool stderr, std::optional<std::uint64_t> tail,
    JobBucket bucket, const ExecutionSettings& settings = {});

}  // namespace provider::execution
