// A byte source sent to one bucket key in chunks, closed by the key's end mark.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "execution/files/copy.h"
#include "execution/streams/delivery.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;

// One entry point for both kinds of delivery: a piece goes out as job-file data, and an absent
// piece (std::nullopt) sends the key's end mark. Both kinds use the same delivery settings.
asio::awaitable<base::Result<void, vornlib::VornLibError>> put_to_bucket(
    const vornlib::ApiSession& session, std::uint64_t bucket_id, const std::string& key,
    std::optional<std::string_view> piece, const vornlib::DeliverySettings& delivery) {
  if (piece) {
    auto delivering = vornlib::deliver_job_file_data(session, bucket_id, key, *piece, delivery);
    co_return co_await std::move(delivering);
  }
  auto delivering = vornlib::deliver_job_file_eof(session, bucket_id, key, delivery);
  co_return co_await std::move(delivering);
}

asio::awaitable<base::Result<void, ProviderError>> stream_to_bucket(
    vornlib::ApiSession session, std::uint64_t bucket_id, std::string key,
    std::unique_ptr<ByteSource> source, std::size_t chunk_size,
    vornlib::DeliverySettings delivery) {
  // Wrapped once here, so every piece and the end mark log each retry at WARN under kStreamLog
  // with this key.
  delivery = logging_retries(std::move(delivery), kStreamLog, key);
  // One buffer reused for every read. Each piece is a view into it, so the piece must be delivered
  // before the next read overwrites it.
  std::vector<char> chunk(chunk_size, '\0');
  std::uint64_t sent = 0;
  base::Result<void, ProviderError> outcome{};
  for (;;) {
    auto read = co_await source->read(std::span<char>(chunk));
    if (!read) {
      outcome = ProviderError(read.error());
      break;
    }
    // A read of 0 bytes is the source's end. It is the only way out of the loop that keeps the
    // outcome a success.
    if (*read == 0) break;
    std::string_view piece(chunk.data(), *read);
    auto put = co_await put_to_bucket(session, bucket_id, key, piece, delivery);
    if (!put) {
      outcome = ProviderError(put.error());
      break;
    }
    // Counts only bytes whose delivery succeeded; the count appears only in the log.
    sent += *read;
  }

  if (outcome) {
    VORN_INFO(kStreamLog, "Closing '{}' normally", key);
  } else {
    VORN_ERROR(kStreamLog, "Closing '{}' due to error: {}", key, outcome.error().display());
  }
  // The end mark goes out whether the loop ended normally or by a failure.
  auto eof = co_await put_to_bucket(session, bucket_id, key, std::nullopt, delivery);
  if (eof) {
    VORN_INFO(kStreamLog, "Closed '{}', {} bytes sent", key, sent);
  } else {
    VORN_ERROR(kStreamLog, "EOF for '{}' not sent: {}", key, eof.error().display());
    // Without its end mark a reader of the key waits for ever: the upload did not
    // complete, whatever came before.
    if (outcome) outcome = ProviderError(eof.error());
  }
  // The first failure wins: if a put failed and the end mark also failed, the put's error is
  // returned.
  co_return outcome;
}

}  // namespace provider::execution
