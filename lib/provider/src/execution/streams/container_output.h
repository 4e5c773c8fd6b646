// A started container's output forwarded to the job's bucket, read again from the engine's
// log where its attach stream was cut short.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/result.h"
#include "engine/client.h"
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
  StreamSettings streams;
};

// The forwarding of a started container's attach output (forward_output_streams'
// delivery, end marks and INFO line), whose stream may end before the container's output
// does: an attach stream that breaks off (inside a frame, by a read error), or that ends
// while the container runs on, that is when its stop does not show within `end_grace`,
// was cut short, and is told at WARN. The container's output is then read again from its
// start (GET /containers/{id}/logs, not followed: read again while the container runs after
// pauses doubling from `end_grace` to `log_pause_limit`, and at once when it stops, until a
// reading begun after the stop ends), each key forwarded from the byte it had reached; the log's
// frames, a line each, go out gathered. A stream that ended with the stop before the input was
// written whole may have been cut (a cut closes the input of a container that closes it once, which
// may then stop): the stopped container's log is read once to tell, and it was a cut if that gives
// more. The failures, each
// "{stream} ...", naming the stream: the output cannot be read again (a container that ran
// before; an engine that refuses it, as for a log driver that keeps nothing; or cannot be
// reached), the reading again differs from what was forwarded where they meet, or holds
// less than it. A cut before the input was written whole fails naming "#stdin": how much of it
// the container took cannot be known.
boost::asio::awaitable<base::Result<void, ProviderError>> forward_container_output(
    engine::FrameReader frames, ContainerOutput container, std::string stream, JobBucket bucket,
    bool stdout, bool stderr);

}  // namespace provider::execution
