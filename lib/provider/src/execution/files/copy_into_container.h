// Job files from the bucket into a container.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.h"
#include "execution/job_bucket.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// Every file listed under `remote_key` of the bucket, in listing order, uploaded into
// `container` below `local_path` (a relative one counts from the root) as a tar archive
// of its own: mode 0644, owner 0, time 0. Each file waits in an unnamed file of the
// agent's private folder until it has arrived whole (the archive's header needs its
// size), then streams from there into the upload. The first failure ends the copying;
// files already copied stay.
boost::asio::awaitable<base::Result<void, ProviderError>> copy_into_container(
    std::string container, JobBucket bucket, std::string remote_key, std::string local_path,
    const ExecutionSettings& settings);

}  // namespace provider::execution
