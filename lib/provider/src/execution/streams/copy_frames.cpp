#include "execution/streams/copy_frames.h"

#include <optional>

namespace provider::execution {

namespace asio = boost::asio;

asio::awaitable<CopyEnd> copy_frames(engine::FrameReader& frames, OutputSink& sink,
                                     std::shared_ptr<const engine::HangUpProbe> hang_up,
                                     const base::Clock& clock) {
  // A stream read behind its writer (each frame waits for its upload) ends for its reader
  // only once the bytes before its end are read; the kernel tells of the other side's
  // close at once, which places the end nearer the moment it came.
  std::optional<base::Clock::WallTime> closed_at;
  while (true) {
    auto frame = co_await frames.next();
    if (!closed_at && hang_up && hang_up->hung_up()) closed_at = clock.wall_now();
    if (!frame || !*frame) {
      CopyEnd end{CopyEnd::How::Ended, std::nullopt, closed_at.value_or(clock.wall_now())};
      if (frame) co_return end;
      end.how = frame.error().broke_off() ? CopyEnd::How::BrokeOff : CopyEnd::How::Failed;
      end.error = frame.error();
      // No later frame can be trusted; what is left is dropped where it can still be read.
      auto skipped = co_await frames.skip_rest();
      (void)skipped;
      co_return end;
    }
    auto taking = sink.take(**frame);
    co_await std::move(taking);
  }
}

}  // namespace provider::execution
