#include "execution/streams/copy_frames.h"

#include <array>
#include <optional>

namespace provider::execution {

namespace asio = boost::asio;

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
