// Job files between the job's bucket and a container: the files under a key prefix
// copied into a container one by one, a file of a container uploaded to one key in
// chunks, and the chunked upload itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"

namespace provider::execution {

// A source of bytes read in pieces.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills as much of `out` as the source gives in one read: 0 only at its end.
  virtual boost::asio::awaitable<base::Result<std::size_t, base::IoError>> read(
      std::span<char> out) = 0;
};

// The one way the copies upload to a bucket: `piece` as the key's next piece, or the
// key's end mark without one, delivered through server errors and outages as `delivery`
// says. Both append to the key, so one that went out whole without an answer is not sent
// again: its error ends the delivery.
boost::asio::awaitable<base::Result<void, vornlib::VornLibError>> put_to_bucket(
    const vornlib::ApiSession& session, std::uint64_t bucket_id, const std::string& key,
    std::optional<std::string_view> piece, const vornlib::DeliverySettings& delivery);

// Sends everything `source` gives to `key` of the bucket, one delivered piece per read of
// at most `chunk_size` bytes, then the key's end mark whatever happened before; each try
// again is logged at WARN. The first failure of the copying is the outcome; when only the
// end mark fails, that is.
boost::asio::awaitable<base::Result<void, ProviderError>> stream_to_bucket(
    vornlib::ApiSession session, std::uint64_t bucket_id, std::string key,
    std::unique_ptr<ByteSource> source, std::size_t chunk_size,
    vornlib::DeliverySettings delivery = {});

// Every file listed under `remote_key` of the bucket, in listing order, uploaded into
// `container` below `local_path` (a relative one counts from the root) as a tar archive
// of its own: mode 0644, owner 0, time 0. Each file waits in an unnamed file of the
// agent's private folder until it has arrived whole (the archive's header needs its
// size), then streams from there into the upload. The first failure ends the copying;
// files already copied stay.
boost::asio::awaitable<base::Result<void, ProviderError>> copy_into_container(
    vornlib::ApiSession session, std::string container, std::uint64_t bucket_id,
    std::string remote_key, std::string local_path, const ExecutionSettings& settings);

// The file `local_path` of `container` downloaded, unpacked into the container's fresh
// working directory while it arrives and sent to `remote_key` of the bucket in pieces of
// 16384 bytes, then its end mark. A failed upload fails the copy with a JobExecutionError
// that names the key.
boost::asio::awaitable<base::Result<void, ProviderError>> copy_from_container(
    vornlib::ApiSession session, std::string container, std::uint64_t bucket_id,
    std::string remote_key, std::string local_path, const ExecutionSettings& settings);

}  // namespace provider::execution
