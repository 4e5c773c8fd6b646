#include "execution/streams/output_sink.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/walled.h"
#include "execution/streams/forwarding_failure.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

OutputSink::OutputSink(JobBucket bucket, bool stdout, bool stderr)
    : bucket_(std::move(bucket)),
      stdout_(stdout),
      stderr_(stderr),
      keys_{Key{"#stdout", stdout, 0, {}, 0}, Key{"#stderr", stderr, 0, {}, 0}} {}

asio::awaitable<void> OutputSink::take(const engine::OutputFrame& frame) {
  // After a piece that failed nothing more is sent; after a reading again that repeats
  // otherwise than it should, nothing of it.
  if (!outcome_ || replay_differs_ || frame.payload.empty()) co_return;
  Key* key = nullptr;
  switch (frame.kind) {
    case engine::FrameKind::Stdout:
    case engine::FrameKind::Console:
      key = &keys_[0];
      break;
    case engine::FrameKind::Stderr:
      key = &keys_[1];
      break;
    case engine::FrameKind::Stdin:  // never sent on an output stream; dropped
      co_return;
  }
  if (!key->served) co_return;
  std::string_view bytes = frame.payload;
  if (replaying_) {
    const std::uint64_t start = key->replayed;
    key->replayed += bytes.size();
    if (start < key->delivered) {
      const std::uint64_t repeated_end = std::min<std::uint64_t>(key->delivered, key->replayed);
      const std::uint64_t kept_from = key->delivered - key->kept.size();
      const std::uint64_t from = std::max(start, kept_from);
      if (from < repeated_end &&
          bytes.substr(from - start, repeated_end - from) !=
              std::string_view(key->kept).substr(from - kept_from, repeated_end - from)) {
        replay_differs_ = true;
        co_return;
      }
      bytes.remove_prefix(repeated_end - start);
    }
    if (bytes.empty()) co_return;
    replay_new_ = true;
  }
  base::fault_point::pass("output frame");
  auto delivering = bucket_.deliver(key->name, bytes, kOutputLog);
  auto put = co_await std::move(delivering);
  if (!put) {
    outcome_ = output_lost(
        fmt::format("Data for '{}' not delivered: {}", key->name, put.error().display()));
    co_return;
  }
  key->delivered += bytes.size();
  if (bytes.size() >= kKept) {
    key->kept.assign(bytes.substr(bytes.size() - kKept));
  } else {
    key->kept.append(bytes);
    if (key->kept.size() > kKept) key->kept.erase(0, key->kept.size() - kKept);
  }
}

void OutputSink::replay() {
  replaying_ = true;
  replay_new_ = false;
  for (auto& key : keys_) key.replayed = 0;
}

bool OutputSink::replay_caught_up() const {
  return std::all_of(keys_.begin(), keys_.end(),
                     [](const Key& key) { return !key.served || key.replayed >= key.delivered; });
}

}  // namespace provider::execution
