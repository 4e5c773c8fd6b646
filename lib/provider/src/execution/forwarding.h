// Streams between a container (or exec) and its job's bucket: the output frames to
// "#stdout" and "#stderr", one upload per frame, and "#stdin" into the container's input.
//
//   auto out = co_await forward_output_streams(std::move(frames), "Output stream of exec 'e1'",
//                                              session, bucket, true, true);
//
// Both read the next piece only after the previous one has been delivered, so the
// container's output and the server's input are read no faster than the other side takes
// them, and neither holds more than one chunk or frame. Pieces and end marks are
// delivered (vornlib::deliver_job_file_data): a server error or an outage delays the
// stream, and only a piece that could not be delivered, or that may not have arrived,
// leaves its key incomplete, which `loses_job_data` tells; so does an engine's output
// stream that fails before its end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/client.h"
#include "engine/stream.h"
#include "provider/error.h"
#include "vornlib/client.h"
#include "vornlib/delivery.h"

namespace provider::execution {

// `settings` with each try again logged at WARN under `target` ("Delivery to '{key}'
// failed, trying again in {ms} ms: {error}"), before the hook `settings` had.
vornlib::DeliverySettings logging_retries(vornlib::DeliverySettings settings,
                                          std::string_view target, std::string_view key);

// Whether a forwarder's failure left a key of the job incomplete: a piece or an end mark
// not delivered (or that may not have arrived), "#stdin" broken off before its end, or the
// engine's output stream failed before its end.
// The forwarders give exactly these failures as JobExecutionError, naming the key (or the
// engine's stream), and log them at ERROR; wherever a forwarding runs, such a failure
// fails the command, for the job's data is not what the container made of its whole input.
bool loses_job_data(const ProviderError& failure);

// The end marks of "#stdout" (when `stdout`) and then "#stderr" (when `stderr`),
// delivered; after a mark that failed the next one is not tried, and the failure is
// the one `loses_job_data` tells.
boost::asio::awaitable<base::Result<void, ProviderError>> put_end_marks(
    vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout, bool stderr,
    vornlib::DeliverySettings delivery = {});

// Delivers every non-empty standard-output or console frame to "#stdout" (when `stdout`)
// and every standard-error frame to "#stderr" (when `stderr`), then the end marks of the
// keys it serves, and logs INFO "STDOUT & STDERR finished with: {}" unless a mark failed.
// After a piece that failed the rest of the stream is still read to its end and dropped:
// a container whose output nobody reads blocks. After the stream itself failed (cut
// inside a frame, a read error, a frame the decoder refuses, the engine's own error
// frame), the rest, which can no longer be decoded, is dropped the same way where it can
// still be read. The stream's end at a frame's end is its normal end: the engine ends it
// there when the container or exec has ended, and a cut at that point cannot be told from
// it. The outcome is the first failure: a piece's, or the stream's, "{stream} failed
// before its end: {error}" (both as `loses_job_data` tells, logged at ERROR); a failed
// end mark's takes its place.
boost::asio::awaitable<base::Result<void, ProviderError>> forward_output_streams(
    engine::FrameReader frames, std::string stream, vornlib::ApiSession session,
    std::uint64_t bucket_id, bool stdout, bool stderr, vornlib::DeliverySettings delivery = {});

// A forwarding whose frame stream could not even be had ends as one whose stream failed at
// once: the end marks, the INFO line, and `failure` as the outcome (unless a mark fails).
boost::asio::awaitable<base::Result<void, ProviderError>> end_forwarding_without_stream(
    vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout, bool stderr,
    ProviderError failure, vornlib::DeliverySettings delivery = {});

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
// marked ended (delivered) when the container stopped first or reading it failed. Logs
// INFO "STDIN finished with: {}". Failures: "#stdin" cannot be opened (VornLibError),
// breaks off before its end (`loses_job_data`), or cannot be written into the container
// (StdIoError).
boost::asio::awaitable<base::Result<void, ProviderError>> forward_container_stdin(
    vornlib::ApiSession session, std::uint64_t bucket_id, std::unique_ptr<engine::ByteWriter> input,
    std::unique_ptr<engine::ByteReader> stopped, bool half_close,
    vornlib::DeliverySettings delivery = {});

// The failure of "#stdin" broken off before its end by `error`; the caller logs it.
ProviderError stdin_broke_off(const vornlib::HttpError& error);

}  // namespace provider::execution
