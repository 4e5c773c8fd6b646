// Streams between a container (or exec) and its job's bucket: the output frames to
// "#stdout" and "#stderr", one upload per frame, and "#stdin" into the container's input.
//
//   auto out = co_await forward_output_streams(std::move(frames), session, bucket, true, true);
//
// Both read the next piece only after the previous one has been delivered, so the
// container's output and the server's input are read no faster than the other side takes
// them, and neither holds more than one chunk or frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "engine/client.h"
#include "engine/stream.h"
#include "provider/error.h"
#include "vornlib/client.h"

namespace provider::engine::docker::container {

// The end marks of "#stdout" (when `stdout`) and then "#stderr" (when `stderr`); after a
// failed mark the next one is not tried.
boost::asio::awaitable<base::Result<void, ProviderError>> put_end_marks(vornlib::ApiSession session,
                                                                        std::uint64_t bucket_id,
                                                                        bool stdout, bool stderr);

// Uploads every non-empty standard-output or console frame to "#stdout" (when `stdout`)
// and every standard-error frame to "#stderr" (when `stderr`), then sends the end marks of
// the keys it serves and logs INFO "STDOUT & STDERR finished with: {}". After a failed
// upload the rest of the stream is still read to its end and dropped: a container whose
// output nobody reads blocks. The outcome is the first failure: the stream's
// (DockerApiError), an upload's (VornLibError), or else a failed end mark's.
boost::asio::awaitable<base::Result<void, ProviderError>> forward_output_streams(
    FrameReader frames, vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout,
    bool stderr);

// Whether shutting the input end down for writing gives the process the end of its input
// and nothing else. The engine does so for a container with "close stdin once" and no
// terminal, and for an exec without a terminal; everywhere else it ends the output stream
// too, so the input end must stay open until the process has ended.
bool half_close_ends_input(bool tty, bool stdin_once);

// Copies "#stdin" into the container's input until "#stdin" ends or fails, a write fails,
// or the container stops: `stopped` is the body of a wait with the condition "next-exit"
// that the engine registered before the container was started, and it ends when the
// container has stopped. At the end of "#stdin" the input is half-closed when
// `half_close`; otherwise it is left open until the container has stopped. "#stdin" is
// marked ended when the container stopped first or reading it failed. Logs INFO "STDIN
// finished with: {}". Failures: "#stdin" cannot be opened, read (VornLibError) or written
// into the container (StdIoError).
boost::asio::awaitable<base::Result<void, ProviderError>> forward_container_stdin(
    vornlib::ApiSession session, std::uint64_t bucket_id, std::unique_ptr<ByteWriter> input,
    std::unique_ptr<ByteReader> stopped, bool half_close);

}  // namespace provider::engine::docker::container
