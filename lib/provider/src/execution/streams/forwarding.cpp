/*
 * Moves bytes between a container or exec and the job's bucket. For output, OutputSink takes
 * frames one delivery at a time into "#stdout" or "#stderr". It counts the bytes delivered and
 * keeps a tail of them, so a later reading of the output from its start is checked where it
 * overlaps and only the new bytes are sent. copy_frames feeds the sink, optionally gathering
 * frames, and finish_forwarding ends with end marks and an INFO line. For input, forward_stdin
 * copies "#stdin" pieces into the process, racing each read against the stop watch, and then
 * half-closes the input or waits for the stop.
 */
#include "execution/streams/forwarding.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/walled.h"
#include "log_targets.h"
#include "vornlib/buckets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, ProviderError>;

// Renders an outcome for the INFO lines: "Ok(())" on success, otherwise the error through its
// formatter's "?" spec.
std::string outcome_text(const Done& outcome) {
  if (outcome) return "Ok(())";
  return fmt::format("Err({:?})", outcome.error());
}

// Every failure that loses data passes through here, so its ERROR line and the JobExecutionError
// kind that loses_job_data checks always come together.
ProviderError lost(std::string_view target, std::string text) {
  VORN_ERROR(target, "{}", text);
  return ProviderError::job_execution_error(std::move(text));
}

// Used for the "#stdout" and "#stderr" marks of put_end_marks and for the "#stdin" mark of
// forward_stdin.
asio::awaitable<base::Result<void, vornlib::VornLibError>> deliver_end_mark(
    const vornlib::ApiSession& session, std::uint64_t bucket_id, std::string_view target,
    std::string key, const vornlib::DeliverySettings& delivery) {
  auto settings = logging_retries(delivery, target, key);
  auto marking = vornlib::deliver_job_file_eof(session, bucket_id, std::move(key), settings);
  co_return co_await std::move(marking);
}

using StdinPiece = base::Result<std::optional<std::string>, vornlib::HttpError>;

// The next piece of `stdin_stream`, or none when `ended` (the watcher of the process the
// input feeds) finishes first; the read is then abandoned.
asio::awaitable<std::optional<StdinPiece>> next_unless_ended(vornlib::TaskStream& stdin_stream,
                                                             base::JoinHandle<void>& ended) {
  std::optional<StdinPiece> piece;
  auto read = [&]() -> asio::awaitable<void> { piece = co_await stdin_stream.next(); };
  auto reading = read();
  // The watch loses to every piece that arrives first: it ends quietly, and leaves the
  // task's outcome to whoever joins it.
  auto racing = base::race(std::move(reading), ended.finished());
  auto winner = co_await std::move(racing);
  // Index 0 is the read and index 1 the watch. When the watch wins, no piece is returned, and
  // forward_stdin takes that to mean the process stopped.
  if (winner == 1) piece.reset();
  co_return piece;
}

}  // namespace

vornlib::DeliverySettings logging_retries(vornlib::DeliverySettings settings,
                                          std::string_view target, std::string_view key) {
  settings.on_retry = [told = std::move(settings.on_retry), target, key = std::string(key)](
                          const vornlib::VornLibError& error, base::Clock::Duration wait) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    VORN_WARN(target, "Delivery to '{}' failed, trying again in {} ms: {}", key, ms,
              error.display());
    if (told) told(error, wait);
  };
  return settings;
}

ProviderError output_lost(std::string text) { return lost(kOutputLog, std::move(text)); }

// Only the kind is checked, so any JobExecutionError counts, including those made by `lost` and by
// stdin_broke_off.
bool loses_job_data(const ProviderError& failure) {
  return failure.kind() == ProviderError::Kind::JobExecutionError;
}

ProviderError ForwardingFailed::operator()(std::string_view stream,
                                           const ProviderError& failure) const {
  // A data-losing failure already names its key and was logged, so it passes through unchanged
  // instead of being logged a second time.
  if (loses_job_data(failure)) return failure;
  return output_lost(fmt::format("{} failed: {}", stream, failure.display()));
}

ProviderError ForwardingFailed::operator()(std::string_view stream,
                                           const base::JoinError& failure) const {
  // A task that ended by exception or cancellation always counts as lost output, because nothing
  // tells what it delivered.
  return output_lost(fmt::format("{} failed: {}", stream, failure.display()));
}

// Not logged here; forward_stdin logs it under the container's or the exec's target, in its own
// wording.
ProviderError stdin_broke_off(const vornlib::HttpError& error) {
  return ProviderError::job_execution_error(
      fmt::format("'#stdin' broke off before its end: {}", error.display()));
}

asio::awaitable<Done> put_end_marks(vornlib::ApiSession session, std::uint64_t bucket_id,
                                    bool stdout, bool stderr, vornlib::DeliverySettings delivery) {
  // The order is fixed, "#stdout" before "#stderr", and a key that is not served gets no mark.
  for (auto [key, wanted] : {std::pair{"#stdout", stdout}, std::pair{"#stderr", stderr}}) {
    if (!wanted) continue;
    auto marking = deliver_end_mark(session, bucket_id, kOutputLog, key, delivery);
    auto marked = co_await std::move(marking);
    // Returns at once, so after "#stdout"'s mark fails, "#stderr"'s mark is not tried.
    if (!marked) {
      co_return lost(kOutputLog,
                     fmt::format("EOF for '{}' not delivered: {}", key, marked.error().display()));
    }
  }
  co_return Done{};
}

// Slot 0 is "#stdout" and slot 1 is "#stderr". Each key has its own retry settings so that WARN
// lines name it. Both counters start at zero and the kept tail starts empty.
OutputSink::OutputSink(vornlib::ApiSession session, std::uint64_t bucket_id, bool stdout,
                       bool stderr, const vornlib::DeliverySettings& delivery)
    : session_(std::move(session)),
      bucket_id_(bucket_id),
      stdout_(stdout),
      stderr_(stderr),
      delivery_(delivery),
      keys_{Key{"#stdout", stdout, logging_retries(delivery, kOutputLog, "#stdout"), 0, {}, 0},
            Key{"#stderr", stderr, logging_retries(delivery, kOutputLog, "#stderr"), 0, {}, 0}} {}

asio::awaitable<void> OutputSink::take(const engine::OutputFrame& frame) {
  // After a piece that failed nothing more is sent; after a reading again that repeats
  // otherwise than it should, nothing of it.
  if (!outcome_ || replay_differs_ || frame.payload.empty()) co_return;
  Key* key = nullptr;
  // Console frames go to "#stdout" together with standard output.
  switch (frame.kind) {
    case engine::FrameKind::Stdout:
    case engine::FrameKind::Console:
      key = &keys_[0];
      break;
    case engine::FrameKind::Stderr:
      key = &keys_[1];
      break;
    case engine::FrameKind::Stdin:  // never sent on an output stream; dropped
      co_return;
  }
  // Frames of a key that is not served are dropped before any counting, so that key's counters
  // stay at zero.
  if (!key->served) co_return;
  std::string_view bytes = frame.payload;
  // While reading the output again from its start, `replayed` counts the bytes seen so far. Bytes
  // below `delivered` were sent already and are skipped.
  if (replaying_) {
    const std::uint64_t start = key->replayed;
    key->replayed += bytes.size();
    // Of the part already sent, only its overlap with the kept tail can be compared. The bytes
    // before kept_from are skipped without a check.
    if (start < key->delivered) {
      const std::uint64_t repeated_end = std::min<std::uint64_t>(key->delivered, key->replayed);
      const std::uint64_t kept_from = key->delivered - key->kept.size();
      const std::uint64_t from = std::max(start, kept_from);
      // Example: delivered is 100 with 40 bytes kept (kept_from is 60), and a replayed frame of 80
      // bytes arrives at start 50. Then replayed becomes 130, repeated_end is 100 and from is 60.
      // Bytes [10,50) of the frame are compared with kept [0,40), the first 50 bytes are cut, and
      // 30 new bytes are sent.
      if (from < repeated_end &&
          bytes.substr(from - start, repeated_end - from) !=
              std::string_view(key->kept).substr(from - kept_from, repeated_end - from)) {
        // Once this is set, every later take returns at once, and copy_frames stops reading when
        // it sees it.
        replay_differs_ = true;
        co_return;
      }
      bytes.remove_prefix(repeated_end - start);
    }
    if (bytes.empty()) co_return;
    // Records that this reading gave bytes beyond those already delivered; replay() clears it.
    replay_new_ = true;
  }
  base::fault_point::pass("output frame");
  auto delivering =
      vornlib::deliver_job_file_data(session_, bucket_id_, key->name, bytes, key->delivery);
  auto put = co_await std::move(delivering);
  // The first failed delivery fixes outcome_, and every later frame is dropped by the check at the
  // top.
  if (!put) {
    outcome_ = lost(kOutputLog, fmt::format("Data for '{}' not delivered: {}", key->name,
                                            put.error().display()));
    co_return;
  }
  // Only bytes the bucket accepted are counted, so a reading again resumes exactly after them.
  key->delivered += bytes.size();
  // The kept tail is the last kKept bytes delivered for this key, across frames. A large frame
  // replaces it; a small frame is appended and the front is trimmed.
  if (bytes.size() >= kKept) {
    key->kept.assign(bytes.substr(bytes.size() - kKept));
  } else {
    key->kept.append(bytes);
    if (key->kept.size() > kKept) key->kept.erase(0, key->kept.size() - kKept);
  }
}

// Begins a reading again from the output's start. `delivered` and `kept` stay as they are, so take
// can skip and check what was already sent.
void OutputSink::replay() {
  replaying_ = true;
  replay_new_ = false;
  for (auto& key : keys_) key.replayed = 0;
}

// True once every served key's reading again has reached the bytes it delivered; keys that are not
// served never hold this back.
bool OutputSink::replay_caught_up() const {
  return std::all_of(keys_.begin(), keys_.end(),
                     [](const Key& key) { return !key.served || key.replayed >= key.delivered; });
}

// Unlike a frame-by-frame copy, with `gather` it merges consecutive frames of one key while more
// are already buffered, up to 64 KiB. A log read one line per frame then goes out in fewer
// deliveries.
asio::awaitable<CopyEnd> copy_frames(engine::FrameReader& frames, OutputSink& sink, bool gather) {
  constexpr std::size_t kGathered = 64 * 1024;
  // Per key ("#stdout", "#stderr"), the frames read and not yet taken: gathered while more
  // have arrived. The two keys are independent, so their order between them is free.
  std::array<std::optional<engine::OutputFrame>, 2> held;
  auto take_held = [&]() -> asio::awaitable<void> {
    for (auto& frame : held) {
      if (!frame) continue;
      auto taking = sink.take(*frame);
      co_await std::move(taking);
      frame.reset();
      // Stops at a reading that differs, so the other slot's frame is not taken.
      if (sink.replay_differs()) co_return;
    }
  };
  while (true) {
    auto frame = co_await frames.next();
    if (!frame || !*frame) {
      auto taking = take_held();
      co_await std::move(taking);
      // A clean end, or a reading again that differs, returns a plain Ended with no error; the
      // caller asks the sink's replay_differs to tell the two apart.
      if (sink.replay_differs() || frame) co_return CopyEnd{};
      CopyEnd end{frame.error().broke_off() ? CopyEnd::How::BrokeOff : CopyEnd::How::Failed,
                  frame.error()};
      // No later frame can be trusted; what is left is dropped where it can still be read.
      auto skipped = co_await frames.skip_rest();
      (void)skipped;
      co_return end;
    }
    auto& slot = held[(*frame)->kind == engine::FrameKind::Stderr ? 1 : 0];
    // Both slots are flushed first when the held frame's kind differs (Stdout and Console share
    // slot 0 but are not merged) or when merging would pass 64 KiB. For example, 60 KiB held plus
    // a 5 KiB frame flushes the 60 KiB and holds the 5 KiB.
    if (slot && (slot->kind != (*frame)->kind ||
                 slot->payload.size() + (*frame)->payload.size() > kGathered)) {
      auto taking = take_held();
      co_await std::move(taking);
      if (sink.replay_differs()) co_return CopyEnd{};
    }
    if (slot) {
      slot->payload += (*frame)->payload;
    } else {
      slot = std::move(**frame);
    }
    // Held frames go out as soon as no further frame is already buffered, so gathering never waits
    // on the engine for more.
    if (!gather || !frames.frame_ready()) {
      auto taking = take_held();
      co_await std::move(taking);
      if (sink.replay_differs()) co_return CopyEnd{};
    }
  }
}

ProviderError stream_failed(std::string_view stream, const engine::EngineError& error) {
  return lost(kOutputLog, fmt::format("{} failed before its end: {}", stream, error.display()));
}

// End marks are delivered whatever the outcome is, so the bucket sees each served key end even
// after a failure.
asio::awaitable<Done> finish_forwarding(OutputSink& sink, Done outcome) {
  auto marking = put_end_marks(sink.session(), sink.bucket_id(), sink.stdout(), sink.stderr(),
                               sink.delivery());
  auto marked = co_await std::move(marking);
  // A failed mark's error replaces the outcome and skips the INFO line.
  if (!marked) co_return marked.error();
  VORN_INFO(kOutputLog, "STDOUT & STDERR finished with: {}", outcome_text(outcome));
  co_return outcome;
}

asio::awaitable<Done> end_forwarding_without_stream(vornlib::ApiSession session,
                                                    std::uint64_t bucket_id, bool stdout,
                                                    bool stderr, ProviderError failure,
                                                    vornlib::DeliverySettings delivery) {
  // This sink never takes a frame; it only carries the session, bucket, keys and delivery settings
  // into finish_forwarding.
  OutputSink sink(std::move(session), bucket_id, stdout, stderr, delivery);
  auto finishing = finish_forwarding(sink, std::move(failure));
  co_return co_await std::move(finishing);
}

asio::awaitable<Done> forward_output_streams(engine::FrameReader frames, std::string stream,
                                             vornlib::ApiSession session, std::uint64_t bucket_id,
                                             bool stdout, bool stderr,
                                             vornlib::DeliverySettings delivery) {
  OutputSink sink(std::move(session), bucket_id, stdout, stderr, delivery);
  auto copying = copy_frames(frames, sink);
  CopyEnd end = co_await std::move(copying);
  // Read after the copy has ended; it holds the first failed piece, if there was one.
  Done outcome = sink.outcome();
  // The keys hold less than the container wrote; logged after a failed piece as well.
  if (end.error) {
    ProviderError failed = stream_failed(stream, *end.error);
    // A piece's earlier failure stays the outcome, while the stream's failure is still logged by
    // stream_failed.
    if (outcome) outcome = std::move(failed);
  }
  auto finishing = finish_forwarding(sink, std::move(outcome));
  co_return co_await std::move(finishing);
}

// For example, tty=false with stdin_once=true gives true; tty=true always gives false.
bool half_close_ends_input(bool tty, bool stdin_once) { return stdin_once && !tty; }

asio::awaitable<Done> forward_stdin(std::optional<vornlib::TaskStream> source, StdinTarget target,
                                    vornlib::ApiSession session, std::uint64_t bucket_id,
                                    vornlib::DeliverySettings delivery) {
  const bool container = target.of == InputOf::Container;
  const std::string_view log = container ? kContainerLog : kExecLog;
  // `stopped`: the process is known to have stopped, so no wait follows. `close_remote`: "#stdin"
  // gets its end mark (for a container only). `whole`: "#stdin" ended and every piece was written.
  Done outcome;
  bool stopped = false;
  bool close_remote = false;
  bool whole = false;
  // Without a source nothing is copied, but the forwarding still lasts until the process stops,
  // and nothing is marked.
  if (!source) {
    auto stopping = target.stop->wait();
    (void)co_await std::move(stopping);
    stopped = true;
  }
  while (source) {
    auto reading = next_unless_ended(*source, target.stop->handle());
    auto piece = co_await std::move(reading);
    // The process stopped before this piece arrived, so the rest of "#stdin" is abandoned and the
    // stream is marked ended.
    if (!piece) {
      stopped = true;
      close_remote = true;
      break;
    }
    // A read error fails as lost data, and the remote stream is marked ended.
    if (!*piece) {
      outcome = stdin_broke_off(piece->error());
      if (container) {
        VORN_ERROR(log, "{}", outcome.error().display());
      } else {
        VORN_ERROR(log, "STDIN finished with error: {}", piece->error().display());
      }
      close_remote = true;
      break;
    }
    if (!**piece) {  // "#stdin" has ended
      if (!container) VORN_INFO(log, "STDIN finished");
      whole = true;
      break;
    }
    base::fault_point::pass("stdin piece");
    // Three layers are unwrapped: the race's optional, the read's result and the stream's optional
    // piece.
    auto written = co_await target.input->write_all(***piece);
    if (!written) {
      if (!container) {
        VORN_ERROR(log, "Failed to write to container STDIN stream: {}", written.error().message());
      }
      // A process that stops no longer takes its input; one that runs on did not get it.
      auto judging = target.stopped_after_failed_write();
      // A process that stopped explains the failed write and is not a failure. One that still runs
      // has lost input, which fails with an IoError naming the input.
      if (co_await std::move(judging)) {
        stopped = true;
        close_remote = true;
      } else {
        outcome = ProviderError(base::IoError(
            written.error(), container ? "the container's input" : "the exec's input"));
      }
      break;
    }
  }

  // The half-close happens however the copy ended. A failed shutdown clears `whole`, because the
  // process may not have seen its input end.
  if (target.half_close) {
    if (auto ec = target.input->shutdown()) {
      if (container) {
        VORN_ERROR(log, "Failed to close container STDIN stream: {}", ec.message());
      } else {
        VORN_ERROR(log, "Failed to shutdown container STDIN stream: {}", ec.message());
      }
      whole = false;
    }
  }
  // Only input that was written whole, and half-closed where that is done, is reported to the
  // output's forwarder.
  if (target.progress && whole) target.progress->written_whole.store(true);
  if (!target.half_close && !stopped) {
    // Shutting the input down here would end the engine's output stream as well, so it
    // stays open, unwritten, until the process has stopped. The watch has no outcome of
    // its own.
    auto stopping = target.stop->wait();
    (void)co_await std::move(stopping);
  }
  // An exec's forwarding ends here, with no "#stdin" mark and no INFO line.
  if (!container) co_return outcome;
  if (close_remote) {
    auto marking = deliver_end_mark(session, bucket_id, log, "#stdin", delivery);
    auto marked = co_await std::move(marking);
    // A failed mark is only logged; the outcome stays as the copy left it.
    if (!marked) {
      VORN_ERROR(log, "Failed to close remote STDIN stream: {}", marked.error().display());
    }
  }
  VORN_INFO(log, "STDIN finished with: {}", outcome_text(outcome));
  co_return outcome;
}

asio::awaitable<Done> forward_container_stdin(vornlib::ApiSession session, std::uint64_t bucket_id,
                                              std::unique_ptr<engine::ByteWriter> input,
                                              std::shared_ptr<StopWatch> stop, bool half_close,
                                              vornlib::DeliverySettings delivery,
                                              std::shared_ptr<InputProgress> progress,
                                              StreamSettings streams) {
  // Opened before anything is written, so when this fails the input is neither written, closed nor
  // marked.
  auto opened = co_await vornlib::get_task_stream_data(session, bucket_id, "#stdin");
  if (!opened) co_return ProviderError(opened.error());
  std::optional<vornlib::TaskStream> source(std::move(*opened));
  // A container that stops no longer takes its input; its stop shows a moment after.
  auto stopped_after_failed_write = [stop, grace = streams.end_grace] {
    return stop->wait_for(grace);
  };
  StdinTarget target{InputOf::Container, std::move(input),           std::move(stop),
                     half_close,         stopped_after_failed_write, std::move(progress)};
  auto forwarding = forward_stdin(std::move(source), std::move(target), std::move(session),
                                  bucket_id, std::move(delivery));
  co_return co_await std::move(forwarding);
}

}  // namespace provider::execution
