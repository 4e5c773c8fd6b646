// Where a forwarding's output frames go: every non-empty standard-output or console frame
// to "#stdout" and every standard-error frame to "#stderr" (each when served), delivered,
// one upload per frame, the next frame read only once the last is delivered.
//
//   OutputSink sink(bucket, true, true);
//   auto end = co_await copy_frames(frames, sink);  // copy_frames.h
//
// It counts what each key has received and keeps its last bytes, so that output read
// again from the container's log (log_reading.h, after its attach stream was cut short)
// is forwarded only from where each key had got to, and compared with what was delivered
// where the two meet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/stream.h"
#include "execution/job_bucket.h"
#include "provider/error.h"

namespace provider::execution {

class OutputSink {
 public:
  // The keys, by index: "#stdout" (standard output and console frames), "#stderr".
  static constexpr std::size_t kKeys = 2;
  // The key of a frame of `kind`; none for standard input, which an output stream never
  // carries.
  static std::optional<std::size_t> key_of(engine::FrameKind kind);

  OutputSink(JobBucket bucket, bool stdout, bool stderr);

  // Delivers the frame's bytes to its key; after a failed delivery nothing more is sent.
  // Standard-input frames are dropped.
  boost::asio::awaitable<void> take(const engine::OutputFrame& frame);
  // Delivers `bytes` to key `key` when it is served (and no delivery failed).
  boost::asio::awaitable<void> deliver(std::size_t key, std::string_view bytes);

  // The first failure of a delivery (`loses_job_data`); success while there was none.
  const base::Result<void, ProviderError>& outcome() const { return outcome_; }

  bool served(std::size_t key) const { return keys_[key].served; }
  // How many bytes key `key` has been given, and the last of them (at most 4 KiB).
  std::uint64_t delivered(std::size_t key) const { return keys_[key].delivered; }
  std::string_view kept(std::size_t key) const { return keys_[key].kept; }

  const JobBucket& bucket() const { return bucket_; }
  bool stdout() const { return stdout_; }
  bool stderr() const { return stderr_; }

 private:
  struct Key {
    const char* name;
    bool served;
    std::uint64_t delivered = 0;
    std::string kept;
  };
  static constexpr std::size_t kKept = 4096;

  JobBucket bucket_;
  bool stdout_;
  bool stderr_;
  std::array<Key, kKeys> keys_;
  base::Result<void, ProviderError> outcome_;
};

}  // namespace provider::execution
