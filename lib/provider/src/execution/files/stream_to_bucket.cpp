/*
 * Reads a ByteSource chunk by chunk into one reused buffer and delivers each piece to one key of a
 * JobBucket, then always delivers that key's end mark. The first read or delivery failure stops
 * the loop. The end mark's failure becomes the outcome only when nothing failed before. The count
 * of delivered bytes is used only in the closing log line.
 */
#include "execution/files/stream_to_bucket.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

asio::awaitable<base::Result<void, ProviderError>> stream_to_bucket(
    JobBucket bucket, std::string key, std::unique_ptr<ByteSource> source, std::size_t chunk_size) {
  std::vector<char> chunk(chunk_size, '\0');
  std::uint64_t sent = 0;
  base::Result<void, ProviderError> outcome{};
  for (;;) {
    auto read = co_await source->read(std::span<char>(chunk));
    if (!read) {
      outcome = ProviderError(read.error());
      break;
    }
    // A read of 0 bytes is the source's end and the only exit that leaves the outcome a success.
    if (*read == 0) break;
    std::string_view piece(chunk.data(), *read);
    auto put = co_await bucket.deliver(key, piece, kStreamLog);
    if (!put) {
      outcome = ProviderError(put.error());
      break;
    }
    sent += *read;
  }

  if (outcome) {
    VORN_INFO(kStreamLog, "Closing '{}' normally", key);
  } else {
    VORN_ERROR(kStreamLog, "Closing '{}' due to error: {}", key, outcome.error().display());
  }
  auto eof = co_await bucket.deliver_end(key, kStreamLog);
  if (eof) {
    VORN_INFO(kStreamLog, "Closed '{}', {} bytes sent", key, sent);
  } else {
    VORN_ERROR(kStreamLog, "EOF for '{}' not sent: {}", key, eof.error().display());
    // Without its end mark a reader of the key waits for ever: the upload did not
    // complete, whatever came before.
    if (outcome) outcome = ProviderError(eof.error());
  }
  co_return outcome;
}

}  // namespace provider::execution
