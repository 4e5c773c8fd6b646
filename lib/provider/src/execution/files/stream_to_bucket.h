// A source of bytes sent to one key of the job's bucket in chunks, closed by the key's end
// mark.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/io_error.h"
#include "base/result.h"
#include "execution/job_bucket.h"
#include "provider/error.h"

namespace provider::execution {

// A source of bytes read in pieces.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills as much of `out` as the source gives in one read: 0 only at its end.
  virtual boost::asio::awaitable<base::Result<std::size_t, base::IoError>> read(
      std::span<char> out) = 0;
};

// Sends everything `source` gives to `key` of the bucket, one delivered piece per read of
// at most `chunk_size` bytes, then the key's end mark whatever happened before; each try
// again is logged at WARN. Both append to the key, so one that went out whole without an
// answer is not sent again: its error ends the delivery. The first failure of the copying
// is the outcome; when only the end mark fails, that is.
boost::asio::awaitable<base::Result<void, ProviderError>> stream_to_bucket(
    JobBucket bucket, std::string key, std::unique_ptr<ByteSource> source, std::size_t chunk_size);

}  // namespace provider::execution
