/*
 * Builds bucket paths and the upload and download calls that use them. Each call first checks the
 * key with check_key, then places the percent-encoded key after the bucket id, so every request
 * goes to /buckets/<id>/<escaped key> plus an optional suffix. Uploads are marked at most once.
 * The deliver_ variants hand one upload to deliver with Resend::OnlyIfUnsent and the caller's
 * settings, and a download returns its status-checked reply as a TaskStream.
 */
#include "vornlib/buckets.h"

#include "base/percent.h"
#include "base/quoted.h"

#include "client/operation.h"

namespace vornlib {

namespace asio = boost::asio;

std::string escape_key(std::string_view key) { return base::percent_encode(key); }

// For bucket 5 the path is "/buckets/5/" followed by escape_key(key); an empty key leaves it
// ending in '/'.
std::string bucket_path(std::uint64_t bucket_id, std::string_view key) {
  return "/buckets/" + std::to_string(bucket_id) + "/" + escape_key(key);
}

base::Result<void, VornLibError> check_key(std::string_view key) {
  // Only these exact keys are refused, since as the message says they would address another route;
  // a key such as "..." passes.
  if (key == "." || key == "..") {
    return VornLibError::invalid_argument("the bucket key " + base::quoted(key) +
                                          " is a dot segment, which would address another "
                                          "route than its own");
  }
  return {};
}

asio::awaitable<base::Result<void, VornLibError>> put_job_file_data(ApiSession session,
                                                                    std::uint64_t bucket_id,
                                                                    std::string key,
                                                                    std::string_view data) {
  if (auto key_ok = check_key(key); !key_ok) co_return key_ok.error();
  http::Request request = session.client.put(bucket_path(bucket_id, key));
  request.bearer_auth(session.token);
  // The data is copied into the request, so the caller's string_view need not outlive the send.
  request.body(std::string(data));
  // Marked at most once; the deliver_ wrappers below resend it only under Resend::OnlyIfUnsent.
  request.at_most_once();
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to put job file data");
}

asio::awaitable<base::Result<void, VornLibError>> put_job_file_eof(ApiSession session,
                                                                   std::uint64_t bucket_id,
                                                                   std::string key) {
  if (auto key_ok = check_key(key); !key_ok) co_return key_ok.error();
  http::Request request = session.client.put(bucket_path(bucket_id, key) + "/eof");
  request.bearer_auth(session.token);
  request.at_most_once();
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to put job file eof");
}

asio::awaitable<base::Result<void, VornLibError>> deliver_job_file_data(ApiSession session,
                                                                        std::uint64_t bucket_id,
                                                                        std::string key,
                                                                        std::string_view data,
                                                                        DeliverySettings settings) {
  // The lambda captures session, key and data by reference, which holds only while this frame
  // lives; awaiting deliver here keeps the frame alive until every attempt has finished.
  Attempt attempt = [&] { return put_job_file_data(session, bucket_id, key, data); };
  auto delivering = deliver(std::move(attempt), Resend::OnlyIfUnsent, std::move(settings));
  co_return co_await std::move(delivering);
}

asio::awaitable<base::Result<void, VornLibError>> deliver_job_file_eof(ApiSession session,
                                                                       std::uint64_t bucket_id,
                                                                       std::string key,
                                                                       DeliverySettings settings) {
  // Same by-reference capture as above, kept valid by awaiting deliver before returning.
  Attempt attempt = [&] { return put_job_file_eof(session, bucket_id, key); };
  auto delivering = deliver(std::move(attempt), Resend::OnlyIfUnsent, std::move(settings));
  co_return co_await std::move(delivering);
}

asio::awaitable<base::Result<TaskStream, VornLibError>> get_task_stream_data(
    ApiSession session, std::uint64_t bucket_id, std::string key) {
  if (auto key_ok = check_key(key); !key_ok) co_return key_ok.error();
  http::Request request = session.client.get(bucket_path(bucket_id, key));
  request.bearer_auth(session.token);
  // Marked streaming so the body is left for TaskStream to read after the status check.
  request.streaming();
  auto reply = co_await client::send_checked(std::move(request), client::StatusTest::Success,
                                             "Failed to get task stream data");
  if (!reply) co_return reply.error();
  co_return TaskStream(std::move(*reply));
}

}  // namespace vornlib
