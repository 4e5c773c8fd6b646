// A started container's output forwarded to the job's bucket, read again from the engine's
// log where its attach stream was cut short.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "engine/replies.h"
#include "engine/stream.h"
#include "execution/job_bucket.h"
#include "execution/streams/input_progress.h"
#include "execution/streams/stop_watch.h"
#include "provider/error.h"
#include "provider/execution/connection.h"

namespace provider::execution {

// What the forwarding of a started container's output needs beside its frames: the
// engine to read the output again from, and what tells a cut from the output's end.
struct ContainerOutput {
  engine::Client docker;
  std::string container;
  bool tty = false;
  // The container's log holds this start's output only (it never ran before).
  bool replayable = false;
  std::shared_ptr<StopWatch> stop;
  // The input's forwarder's progress; null for a container attached without input.
  std::shared_ptr<InputProgress> input;
  // Tells when the engine closed the attach connection, ahead of its reader; null: when
  // the reader met that end.
  std::shared_ptr<const engine::HangUpProbe> hang_up;
  StreamSettings streams;
  // The log's settings as the container's inspection gave them (none: it gave none).
  std::optional<engine::InspectedLogConfig> log_config = {};
};

// The forwarding of a started container's attach output (forward_output_streams'
// delivery, end marks and INFO line), whose stream may end before the container's output
// does. An end is the output's own only where the engine shows it: the container stopped
// ("FinishedAt") no later than the moment its stream was seen to end, and, where its log
// keeps its last entries, those end as the forwarded bytes do. A stream that broke off, or
// ended before the container stopped or otherwise than its log, or while its process still
// runs (looked at when the stop has not come within `first_log_pause`), was cut short, and
// is told at WARN.
//
// The output of a cut is read again from the container's log (log_reading.h): from its
// start, then, while the container runs, after pauses doubling from `first_log_pause` to
// `log_pause_limit` and at once when it stops, each reading resumed where the last ended,
// until a reading begun after the stop has ended. That needs a container that never ran
// before and a log that keeps the whole output (log_keeping.h): one that keeps nothing or
// that the engine does not read back, one whose delivery may drop entries, one that may
// have rotated a file away, fails naming the stream, with a WARN naming the log's setting.
// A stream that ended with the stop before the input was written whole may have been cut
// (a cut closes the input of a container that takes it once, which may then stop): the
// stopped container's log is read once to tell, and a cut if it gives more; without a log
// that can tell, it fails naming "#stdin".
//
// The failures, each "{stream} ...", naming the stream: the output cannot be read again,
// the log differs from what was forwarded where they meet, or holds less than it. A cut
// before the input was written whole fails naming "#stdin": how much of it the container
// took cannot be known.
boost::asio::awaitable<base::Result<void, ProviderError>> forward_container_output(
    engine::FrameReader frames, ContainerOutput container, std::string stream, JobBucket bucket,
    bool stdout, bool stderr);

}  // namespace provider::execution
