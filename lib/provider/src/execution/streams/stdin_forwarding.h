// A job's "#stdin" into a container's or an exec's input, a piece at a time: the next piece
// is read only once the last is written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "engine/stream.h"
#include "execution/job_bucket.h"
#include "execution/streams/input_progress.h"
#include "execution/streams/stop_watch.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/buckets.h"

namespace provider::execution {

// Whether shutting the input end down for writing gives the process the end of its input
// and nothing else. The engine does so for a container with "close stdin once" and no
// terminal, and for an exec without a terminal; everywhere else it ends the output stream
// too, so the input end must stay open until the process has ended.
bool half_close_ends_input(bool tty, bool stdin_once);

// The process's side of a forwarding of "#stdin".
struct StdinTarget {
  std::unique_ptr<engine::ByteWriter> input;
  // The stop of the process the input feeds.
  std::shared_ptr<StopWatch> stop;
  // Whether the input is half-closed at the end of "#stdin" (half_close_ends_input);
  // otherwise it is left open until the process has stopped.
  bool half_close = false;
  // Asked once a write into the input failed: whether the process had stopped, and so
  // took no more input, or ran on without what it was not given.
  std::function<boost::asio::awaitable<bool>()> stopped_after_failed_write;
  // Told once "#stdin" was written whole; none: nobody asks.
  std::shared_ptr<InputProgress> progress = {};
};

// The forwarding of an exec's input: `source` (none: nothing to copy) into the process's
// input until it ends or fails, a write fails, or the process stops. At the end of the
// copy the input is half-closed where `target` says so; otherwise, unless the process has
// stopped already, it is left open until it does. Logs how "#stdin" ended and a failed
// write. Failures: "#stdin" broke off before its end (`loses_job_data`), or could not be
// written into the running process (StdIoError).
boost::asio::awaitable<base::Result<void, ProviderError>> forward_exec_stdin(
    std::optional<vornlib::TaskStream> source, StdinTarget target);

// The forwarding of a container's input, as an exec's, with "#stdin" opened here and
// marked ended (delivered) when the container stopped first or reading it failed, and INFO
// "STDIN finished with: {}" at the end. A write that fails is the container's stop when
// its inspection times that stop ("FinishedAt") no later than the failure. Failures beside
// the exec's: "#stdin" cannot be opened (VornLibError, nothing written, closed or marked).
boost::asio::awaitable<base::Result<void, ProviderError>> forward_container_stdin(
    JobBucket bucket, std::unique_ptr<engine::ByteWriter> input, std::shared_ptr<StopWatch> stop,
    bool half_close, std::shared_ptr<InputProgress> progress, engine::Client docker,
    std::string container, StreamSettings streams = {});

}  // namespace provider::execution
