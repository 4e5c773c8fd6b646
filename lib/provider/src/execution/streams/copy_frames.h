// A forwarding's frame stream read into its OutputSink.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "engine/error.h"
#include "engine/stream.h"
#include "execution/streams/output_sink.h"

namespace provider::execution {

// How a stream's copy ended: at its end; broken off (a read failed, or the stream ended
// inside a frame: what came before is whole); or failed otherwise (a frame that cannot be
// read, the engine's own error), when the rest is read to its end and dropped.
struct CopyEnd {
  enum class How { Ended, BrokeOff, Failed };
  How how = How::Ended;
  std::optional<engine::EngineError> error;
};

// Reads `frames` to their end into `sink`. After a failed delivery the frames are still
// read, and dropped, until the stream ends: a container whose output nobody reads blocks.
// With `gather`, the frames of a key that have already arrived (FrameReader::frame_ready,
// with read-ahead) go to `sink` as one, up to 64 KiB: a log holds a frame per line, which
// would otherwise be an upload per line.
boost::asio::awaitable<CopyEnd> copy_frames(engine::FrameReader& frames, OutputSink& sink,
                                            bool gather = false);

}  // namespace provider::execution
