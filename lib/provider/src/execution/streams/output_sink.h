// Where a forwarding's output frames go: every non-empty standard-output or console frame
// to "#stdout" and every standard-error frame to "#stderr" (each when served), delivered,
// one upload per frame, the next frame read only once the last is delivered.
//
//   OutputSink sink(bucket, true, true);
//   auto end = co_await copy_frames(frames, sink);  // copy_frames.h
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
#include <string>

#include "base/result.h"
#include "engine/stream.h"
#include "execution/job_bucket.h"
#include "provider/error.h"

namespace provider::execution {

class OutputSink {
 public:
  OutputSink(JobBucket bucket, bool stdout, bool stderr);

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

  const JobBucket& bucket() const { return bucket_; }
  bool stdout() const { return stdout_; }
  bool stderr() const { return stderr_; }

 private:
  struct Key {
    const char* name;
    bool served;
    std::uint64_t delivered = 0;
    // The last bytes delivered (at most kKept), for the comparison of a replay.
    std::string kept;
    // Where the reading begun last has got to in this key.
    std::uint64_t replayed = 0;
  };
  static constexpr std::size_t kKept = 4096;

  JobBucket bucket_;
  bool stdout_;
  bool stderr_;
  std::array<Key, 2> keys_;
  bool replaying_ = false;
  bool replay_new_ = false;
  bool replay_differs_ = false;
  base::Result<void, ProviderError> outcome_;
};

}  // namespace provider::execution
