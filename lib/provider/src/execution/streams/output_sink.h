// Where a forwarding's output frames go: every non-empty standard-output or console frame
// to "#stdout" and every standard-error frame to "#stderr" (each when served), delivered,
// one upload per frame, the next frame read only once the last is delivered.
//
//   OutputSink sink(session, bucket, true, true, delivery);
//   auto end = co_await copy_frames(frames, sink);
//
// It counts what each key has received and keeps its last bytes, so that a stream read
// again from its start (a container's log, after its attach stream was cut short) is
// forwarded only from where each key had got to: `replay()` begins such a reading, whose
// first bytes of each key are dropped up to that place, and compared with the kept ones
// where they meet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/stream.h"
#include "provider/error.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"

namespace provider::execution {

class OutputSink {
 public:
  OutputSink(vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout, bool stderr,
             const vornlib::DeliverySettings& delivery);

  // Delivers the frame's new bytes to its key; after a failed delivery nothing more is
  // sent. Standard-input frames are never sent on an output stream and are dropped.
  boost::asio::awaitable<void> take(const engine::OutputFrame& frame);

  // The first failure of a delivery (`loses_job_data`); success while there was none.
  const base::Result<void, ProviderError>& outcome() const { return outcome_; }

  // A reading of the output from its start begins.
  void replay();
  // Of the reading begun last: whether it gave a key bytes past where it had got to,
  // whether it came that far for every key, and whether the bytes it repeated differ from
  // the ones delivered where the two meet.
  bool replay_gave_new() const { return replay_new_; }
  bool replay_caught_up() const;
  bool replay_differs() const { return replay_differs_; }

  vornlib::ApiSession& session() { return session_; }
  std::uint64_t bucket_id() const { return bucket_id_; }
  bool stdout() const { return stdout_; }
  bool stderr() const { return stderr_; }
  const vornlib::DeliverySettings& delivery() const { return delivery_; }

 private:
  struct Key {
    const char* name;
    bool served;
    vornlib::DeliverySettings delivery;
    std::uint64_t delivered = 0;
    // The last bytes delivered (at most kKept), for the comparison of a replay.
    std::string kept;
    // Where the reading begun last has got to in this key.
    std::uint64_t replayed = 0;
  };
  static constexpr std::size_t kKept = 4096;

  vornlib::ApiSession session_;
  std::uint64_t bucket_id_;
  bool stdout_;
  bool stderr_;
  vornlib::DeliverySettings delivery_;
  std::array<Key, 2> keys_;
  bool replaying_ = false;
  bool replay_new_ = false;
  bool replay_differs_ = false;
  base::Result<void, ProviderError> outcome_;
};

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
