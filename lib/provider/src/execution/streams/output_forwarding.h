// A container's (or exec's) output to its job's bucket: the output frames to "#stdout" and
// "#stderr", one upload per frame, then the keys' end marks ("#stdin" into the process's
// input is stdin_forwarding.h's).
//
//   auto out = co_await forward_output_streams(std::move(frames), "Output stream of exec 'e1'",
//                                              bucket, true, true);
//
// Both directions read the next piece only after the previous one has been delivered, so the
// container's output and the server's input are read no faster than the other side takes
// them, and neither holds more than one chunk or frame. Pieces and end marks are
// delivered (vornlib::deliver_job_file_data): a server error or an outage delays the
// stream, and only a piece that could not be delivered, or that may not have arrived,
// leaves its key incomplete, which `loses_job_data` tells; so does an engine's output
// stream that fails before its end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/result.h"
#include "engine/stream.h"
#include "execution/job_bucket.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/output_sink.h"
#include "provider/error.h"

namespace provider::execution {

// The end marks of "#stdout" (when `stdout`) and then "#stderr" (when `stderr`),
// delivered; after a mark that failed the next one is not tried, and the failure is
// the one `loses_job_data` tells.
boost::asio::awaitable<base::Result<void, ProviderError>> put_end_marks(const JobBucket& bucket,
                                                                        bool stdout, bool stderr);

// Delivers every non-empty standard-output or console frame to "#stdout" (when `stdout`)
// and every standard-error frame to "#stderr" (when `stderr`), then the end marks of the
// keys it serves, and logs INFO "STDOUT & STDERR finished with: {}" unless a mark failed.
// After a piece that failed the rest of the stream is still read to its end and dropped:
// a container whose output nobody reads blocks. After the stream itself failed (cut
// inside a frame, a read error, a frame the decoder refuses, the engine's own error
// frame), the rest, which can no longer be decoded, is dropped the same way where it can
// still be read. The stream's end at a frame's end is its end here (a log's: the engine
// ends it when it has sent the logs so far). The outcome is the first failure: a piece's,
// or the stream's, "{stream} failed before its end: {error}" (both as `loses_job_data`
// tells, logged at ERROR); a failed end mark's takes its place.
boost::asio::awaitable<base::Result<void, ProviderError>> forward_output_streams(
    engine::FrameReader frames, std::string stream, JobBucket bucket, bool stdout, bool stderr);

// The end of a forwarding into `sink` whose copy ended with `outcome`: the end marks of the
// keys it serves, and INFO "STDOUT & STDERR finished with: {}" with the outcome unless a
// mark failed, whose failure then takes the outcome's place.
boost::asio::awaitable<base::Result<void, ProviderError>> finish_forwarding(
    OutputSink& sink, base::Result<void, ProviderError> outcome);

// A forwarding whose frame stream could not even be had ends as one whose stream failed at
// once: the end marks, the INFO line, and `failure` as the outcome (unless a mark fails).
boost::asio::awaitable<base::Result<void, ProviderError>> end_forwarding_without_stream(
    JobBucket bucket, bool stdout, bool stderr, ProviderError failure);

}  // namespace provider::execution
