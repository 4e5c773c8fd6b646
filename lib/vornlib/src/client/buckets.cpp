#include "vornlib/buckets.h"

#include "client/operation.h"

namespace vornlib {

namespace asio = boost::asio;

std::string escape_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    auto b = static_cast<unsigned char>(c);
    bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string bucket_path(std::uint64_t bucket_id, std::string_view key) {
  return "/buckets/" + std::to_string(bucket_id) + "/" + escape_key(key);
}

asio::awaitable<base::Result<void, VornLibError>> put_job_file_data(ApiSession session,
                                                                    std::uint64_t bucket_id,
                                                                    std::string key,
                                                                    std::string_view data) {
  http::Request request = session.client.put(bucket_path(bucket_id, key));
  request.bearer_auth(session.token);
  request.body(std::string(data));
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to put job file data");
}

asio::awaitable<base::Result<void, VornLibError>> put_job_file_eof(ApiSession session,
                                                                   std::uint64_t bucket_id,
                                                                   std::string key) {
  http::Request request = session.client.put(bucket_path(bucket_id, key) + "/eof");
  request.bearer_auth(session.token);
  co_return co_await client::send_expecting_success(std::move(request),
                                                    "Failed to put job file eof");
}

asio::awaitable<base::Result<TaskStream, VornLibError>> get_task_stream_data(
    ApiSession session, std::uint64_t bucket_id, std::string key) {
  http::Request request = session.client.get(bucket_path(bucket_id, key));
  request.bearer_auth(session.token);
  request.streaming();
  auto reply = co_await client::send_checked(std::move(request), client::StatusTest::Success,
                                             "Failed to get task stream data");
  if (!reply) co_return reply.error();
  co_return TaskStream(std::move(*reply));
}

}  // namespace vornlib
