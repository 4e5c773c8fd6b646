#include "execution/streams/output_sink.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/walled.h"
#include "execution/streams/delivery.h"
#include "execution/streams/forwarding_failure.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, ProviderError>;

}  // namespace

OutputSink::OutputSink(vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout,
                       bool stderr, const vornlib::DeliverySettings& delivery)
    : session_(std::move(session)),
      bucket_id_(bucket_id),
      stdout_(stdout),
      stderr_(stderr),
      delivery_(delivery),
      keys_{Key{"#stdout", stdout, logging_retries(delivery, kOutputLog, "#stdout"), 0, {}, 0},
            Key{"#stderr", stderr, logging_retries(delivery, kOutputLog, "#stderr"), 0, {}, 0}} {}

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
  auto delivering =
      vornlib::deliver_job_file_data(session_, bucket_id_, key->name, bytes, key->delivery);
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

asio::awaitable<CopyEnd> copy_frames(engine::FrameReader& frames, OutputSink& sink, bool gather) {
  constexpr std::size_t kGathered = 64 * 1024;
  // Per key ("#stdout", "#stderr"), the frames read and not yet taken: gathered while more
  // have arrived. The two keys are independent, so their order between them is free.
  std::array<std::optional<engine::OutputFrame>, 2> held;
  auto take_held = [&]() -> asio::awaitable<void> {
    for (auto& frame : held) {
      if (!frame) continue;
      auto taking = sink.take(*frame);
      co_await std::move(taking);
      frame.reset();
      if (sink.replay_differs()) co_return;
    }
  };
  while (true) {
    auto frame = co_await frames.next();
    if (!frame || !*frame) {
      auto taking = take_held();
      co_await std::move(taking);
      if (sink.replay_differs() || frame) co_return CopyEnd{};
      CopyEnd end{frame.error().broke_off() ? CopyEnd::How::BrokeOff : CopyEnd::How::Failed,
                  frame.error()};
      // No later frame can be trusted; what is left is dropped where it can still be read.
      auto skipped = co_await frames.skip_rest();
      (void)skipped;
      co_return end;
    }
    auto& slot = held[(*frame)->kind == engine::FrameKind::Stderr ? 1 : 0];
    if (slot && (slot->kind != (*frame)->kind ||
                 slot->payload.size() + (*frame)->payload.size() > kGathered)) {
      auto taking = take_held();
      co_await std::move(taking);
      if (sink.replay_differs()) co_return CopyEnd{};
    }
    if (slot) {
      slot->payload += (*frame)->payload;
    } else {
      slot = std::move(**frame);
    }
    if (!gather || !frames.frame_ready()) {
      auto taking = take_held();
      co_await std::move(taking);
      if (sink.replay_differs()) co_return CopyEnd{};
    }
  }
}

}  // namespace provider::execution
