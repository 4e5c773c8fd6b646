/*
 * Routes output frames to the two keys and uploads each payload through the job bucket. For each
 * key it counts the bytes delivered and keeps a tail of at most kKept bytes. take picks the key
 * with key_of and hands the payload to deliver, which uploads it and updates the count and tail.
 * Once outcome_ holds a failure, deliver sends nothing more to either key.
 */
#include "execution/streams/output_sink.h"

#include <fmt/format.h>

#include "base/walled.h"
#include "execution/streams/forwarding_failure.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

std::optional<std::size_t> OutputSink::key_of(engine::FrameKind kind) {
  switch (kind) {
    case engine::FrameKind::Stdout:
    case engine::FrameKind::Console:
      return 0;
    case engine::FrameKind::Stderr:
      return 1;
    case engine::FrameKind::Stdin:
      return std::nullopt;
  }
  // Reached only for a kind value outside the listed enumerators.
  return std::nullopt;
}

OutputSink::OutputSink(JobBucket bucket, bool stdout, bool stderr)
    : bucket_(std::move(bucket)),
      stdout_(stdout),
      stderr_(stderr),
      keys_{Key{"#stdout", stdout, 0, {}}, Key{"#stderr", stderr, 0, {}}} {}

asio::awaitable<void> OutputSink::take(const engine::OutputFrame& frame) {
  auto key = key_of(frame.kind);
  if (!key) co_return;
  auto delivering = deliver(*key, frame.payload);
  co_await std::move(delivering);
}

asio::awaitable<void> OutputSink::deliver(std::size_t index, std::string_view bytes) {
  Key& key = keys_[index];
  // After a piece that failed nothing more is sent.
  if (!outcome_ || !key.served || bytes.empty()) co_return;
  base::fault_point::pass("output frame");
  auto delivering = bucket_.deliver(key.name, bytes, kOutputLog);
  auto put = co_await std::move(delivering);
  if (!put) {
    outcome_ = output_lost(
        fmt::format("Data for '{}' not delivered: {}", key.name, put.error().display()));
    co_return;
  }
  // Only bytes whose upload succeeded are counted.
  key.delivered += bytes.size();
  // The tail stays the last kKept bytes: e.g. a tail of 4000 bytes plus a 200-byte piece makes
  // 4200, and the first 104 are erased, leaving 4096.
  if (bytes.size() >= kKept) {
    key.kept.assign(bytes.substr(bytes.size() - kKept));
  } else {
    key.kept.append(bytes);
    if (key.kept.size() > kKept) key.kept.erase(0, key.kept.size() - kKept);
  }
}

}  // namespace provider::execution
