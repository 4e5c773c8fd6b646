// A forwarding's frame stream read into its OutputSink.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/clock.h"
#include "engine/error.h"
#include "engine/stream.h"
#include "execution/streams/output_sink.h"

namespace provider::execution {

// How a stream's copy ended: at its end; broken off (a read failed, or the stream ended
// inside a frame: what came before is whole); or failed otherwise (a frame that cannot be
// read, the engine's own error), when the rest is read to its end and dropped. And when
// the engine was first seen to have closed it (by the connection's HangUpProbe, looked at
// after each frame; without one, or before it told, when its end was read), on the wall
// clock it was given.
struct CopyEnd {
  enum class How { Ended, BrokeOff, Failed };
  How how = How::Ended;
  std::optional<engine::EngineError> error;
  base::Clock::WallTime closed_at = {};
};

// Reads `frames` to their end into `sink`. After a failed delivery the frames are still
// read, and dropped, until the stream ends: a container whose output nobody reads blocks.
boost::asio::awaitable<CopyEnd> copy_frames(
    engine::FrameReader& frames, OutputSink& sink,
    std::shared_ptr<const engine::HangUpProbe> hang_up = nullptr,
    const base::Clock& clock = base::real_clock());

}  // namespace provider::execution
