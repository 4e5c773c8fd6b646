// A file of a container to a key of the job's bucket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.h"
#include "execution/job_bucket.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// The file `local_path` of `container` downloaded, unpacked into the container's fresh
// working directory while it arrives and sent to `remote_key` of the bucket in pieces of
// 16384 bytes, then its end mark. A failed upload fails the copy with a JobExecutionError
// that names the key.
boost::asio::awaitable<base::Result<void, ProviderError>> copy_from_container(
    std::string container, JobBucket bucket, std::string remote_key, std::string local_path,
    const ExecutionSettings& settings);

}  // namespace provider::execution
