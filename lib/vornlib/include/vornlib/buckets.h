// Job files: the pieces of a key in a job's bucket on the server, its end mark, a key read
// as a stream, and the listing of the files under a key.
//
// A key is any text; in a path it is always one escaped segment, so "#stdout" of bucket 7
// is /buckets/7/%23stdout. A writer sends a key's pieces one put_job_file_data after
// another and then exactly one put_job_file_eof; a writer whose key must arrive whole
// although the server or the network fails for a while uses their deliver_ forms.
//
// A piece or an end mark goes out at most once per call: the server may have acted on
// one that went out whole, even when no answer came.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"
#include "vornlib/messages/files.h"

namespace vornlib {

// The key's UTF-8 bytes with every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" written
// as "%" and two upper-case hexadecimal digits.
std::string escape_key(std::string_view key);

// "/buckets/{bucket_id}/{escaped key}".
std::string bucket_path(std::uint64_t bucket_id, std::string_view key);

// InvalidArgument for the keys "." and "..": escaped they are still dot segments, which
// would address the bucket's empty key, its end mark or the bucket itself on any server
// or proxy that resolves them. Every operation below refuses them before sending.
base::Result<void, VornLibError> check_key(std::string_view key);

// PUT /buckets/{bucket_id}/{key} with `data` as the body, exactly as given.
boost::asio::awaitable<base::Result<void, VornLibError>> put_job_file_data(ApiSession session,
                                                                           std::uint64_t bucket_id,
                                                                           std::string key,
                                                                           std::string_view data);

// PUT /buckets/{bucket_id}/{key}/eof with no body.
boost::asio::awaitable<base::Result<void, VornLibError>> put_job_file_eof(ApiSession session,
                                                                          std::uint64_t bucket_id,
                                                                          std::string key);

// put_job_file_data tried again as `settings` say while it fails before it went out whole
// or with a 5xx status. One that went out whole and got no answer is not sent again: its
// error (HttpError with `sent`) ends the delivery, as a 4xx does. `data` is borrowed for
// the whole delivery.
boost::asio::awaitable<base::Result<void, VornLibError>> deliver_job_file_data(
    ApiSession session, std::uint64_t bucket_id, std::string key, std::string_view data,
    DeliverySettings settings = {});

// put_job_file_eof delivered in the same way.
boost::asio::awaitable<base::Result<void, VornLibError>> deliver_job_file_eof(
    ApiSession session, std::uint64_t bucket_id, std::string key, DeliverySettings settings = {});

// The body of a key as it arrives. The connection is read only as fast as next() is
// called; dropping the stream abandons the rest.
class TaskStream {
 public:
  explicit TaskStream(http::Response response) : response_(std::move(response)) {}

  // The next piece of bytes, nullopt once the body has ended, or the transport error that
  // broke it off.
  boost::asio::awaitable<base::Result<std::optional<std::string>, HttpError>> next() {
    return response_.chunk();
  }

 private:
  http::Response response_;
};

// GET /buckets/{bucket_id}/{key}: the key's content as a stream. No time-out limits how
// long the stream may wait for the next piece; cancel the awaiting coroutine to stop.
boost::asio::awaitable<base::Result<TaskStream, VornLibError>> get_task_stream_data(
    ApiSession session, std::uint64_t bucket_id, std::string key);

// GET /buckets/{bucket_id}/{key}/list: the names as the server gives them.
boost::asio::awaitable<base::Result<messages::ListFiles, VornLibError>> list_files(
    ApiSession session, std::uint64_t bucket_id, std::string key);

}  // namespace vornlib
