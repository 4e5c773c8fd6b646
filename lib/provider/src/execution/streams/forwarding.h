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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/join_error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "engine/client.h"
#include "engine/stream.h"
#include "execution/containers/stop_watch.h"
#include "execution/streams/output_sink.h"
#include "provider/error.h"
#include "provider/execution/connection.h"
#include "vornlib/buckets.h"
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

// The failure of a forwarding of `stream` that ended with `failure`: `failure` itself when
// it left a key incomplete (`loses_job_data`); any other (an error of its own, an
// exception, a cancellation) as JobExecutionError "{stream} failed: {error}", logged at
// ERROR: the command cannot tell what of the stream arrived.
struct ForwardingFailed {
  ProviderError operator()(std::string_view stream, const ProviderError& failure) const;
  ProviderError operator()(std::string_view stream, const base::JoinError& failure) const;
};

// The forwarding tasks of one start, a container's or an exec's, each named for the stream
// it forwards: joined, a task that failed in any way fails the command naming its stream.
using ForwardingTasks = base::TaskGroup<ProviderError, ForwardingFailed>;

// A key of the job left incomplete, as `text` tells: logged at ERROR, and the failure that
// `loses_job_data` tells.
ProviderError output_lost(std::string text);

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
// still be read. The stream's end at a frame's end is its end here (a log's: the engine
// ends it when it has sent the logs so far). The outcome is the first failure: a piece's,
// or the stream's, "{stream} failed before its end: {error}" (both as `loses_job_data`
// tells, logged at ERROR); a failed end mark's takes its place.
boost::asio::awaitable<base::Result<void, ProviderError>> forward_output_streams(
    engine::FrameReader frames, std::string stream, vornlib::ApiSession session,
    std::uint64_t bucket_id, bool stdout, bool stderr, vornlib::DeliverySettings delivery = {});

// The failure of a stream that failed before its end with `error`, logged at ERROR.
ProviderError stream_failed(std::string_view stream, const engine::EngineError& error);

// The end of a forwarding into `sink` whose copy ended with `outcome`: the end marks of the
// keys it serves, and INFO "STDOUT & STDERR finished with: {}" with the outcome unless a
// mark failed, whose failure then takes the outcome's place.
boost::asio::awaitable<base::Result<void, ProviderError>> finish_forwarding(
    OutputSink& sink, base::Result<void, ProviderError> outcome);

// A forwarding whose frame stream could not even be had ends as one whose stream failed at
// once: the end marks, the INFO line, and `failure` as the outcome (unless a mark fails).
boost::asio::awaitable<base::Result<void, ProviderError>> end_forwarding_without_stream(
    vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout, bool stderr,
    ProviderError failure, vornlib::DeliverySettings delivery = {});

// How far a container's input has got, as its forwarder tells the output's:
// `written_whole` once "#stdin" has ended and all of it was written (and the input
// half-closed where that is done). A forwarding that ended otherwise (the container
// stopped first, "#stdin" broke off, a write failed) never sets it.
struct InputProgress {
  std::atomic<bool> written_whole{false};
};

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
    engine::FrameReader frames, ContainerOutput container, std::string stream,
    vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout, bool stderr,
    vornlib::DeliverySettings delivery = {});

// Whether shutting the input end down for writing gives the process the end of its input
// and nothing else. The engine does so for a container with "close stdin once" and no
// terminal, and for an exec without a terminal; everywhere else it ends the output stream
// too, so the input end must stay open until the process has ended.
bool half_close_ends_input(bool tty, bool stdin_once);

// Whose input a forwarding of "#stdin" feeds. It decides the forwarding's log lines (under
// the container's or the exec's target), and whether "#stdin" is marked ended (delivered)
// when the process stopped first or reading it failed: a container's only.
enum class InputOf { Container, Exec };

// The process's side of a forwarding of "#stdin".
struct StdinTarget {
  InputOf of = InputOf::Container;
  std::unique_ptr<engine::ByteWriter> input;
  // The stop of the process the input feeds.
  std::shared_ptr<StopWatch> stop;
  // Whether the input is half-closed at the end of "#stdin" (half_close_ends_input);
  // otherwise it is left open until the process has stopped.
  bool half_close = false;
  // Asked once a write into the input failed: whether the process has stopped, and so
  // takes no more input, or runs on without what it was not given.
  std::function<boost::asio::awaitable<bool>()> stopped_after_failed_write;
  // Told once "#stdin" was written whole; none: nobody asks.
  std::shared_ptr<InputProgress> progress = {};
};

// Copies `source` (none: nothing to copy) into the process's input until it ends or fails,
// a write fails, or the process stops. At the end of the copy the input is half-closed
// where `target` says so; otherwise, unless the process has stopped already, it is left
// open until it does. A container's forwarding logs INFO "STDIN finished
// with: {}" at its end; an exec's logs how "#stdin" ended and a failed write. Failures:
// "#stdin" broke off before its end (`loses_job_data`), or could not be written into the
// running process (StdIoError).
boost::asio::awaitable<base::Result<void, ProviderError>> forward_stdin(
    std::optional<vornlib::TaskStream> source, StdinTarget target, vornlib::ApiSession session,
    std::uint64_t bucket_id, vornlib::DeliverySettings delivery = {});

// The forwarding of a container's input (forward_stdin): "#stdin" opened, and a write that
// fails is the container's stop when that shows within `streams.end_grace`. Failures
// beside forward_stdin's: "#stdin" cannot be opened (VornLibError, nothing written, closed
// or marked).
boost::asio::awaitable<base::Result<void, ProviderError>> forward_container_stdin(
    vornlib::ApiSession session, std::uint64_t bucket_id, std::unique_ptr<engine::ByteWriter> input,
    std::shared_ptr<StopWatch> stop, bool half_close, vornlib::DeliverySettings delivery = {},
    std::shared_ptr<InputProgress> progress = nullptr, StreamSettings streams = {});

// The failure of "#stdin" broken off before its end by `error`; the caller logs it.
ProviderError stdin_broke_off(const vornlib::HttpError& error);

}  // namespace provider::execution
