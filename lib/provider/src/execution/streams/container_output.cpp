// The forwarding of a started container's output whose attach stream may end before the
// output does (container_output.h). The engine's log of a container that never ran before holds
// exactly this start's output, so a stream cut short is mended by reading the log from its
// start and forwarding each key from the byte it had reached.
//
// The log is read with GET /containers/{id}/logs rather than by attaching again with
// logs=true: the Docker Engine drops output where such an attach's replay meets its live
// stream and never ends one to a stopped container, and Podman breaks its framing. Nor is
// the log followed: Podman's followed log drops lines, where each reading that is not
// followed holds the output up to then, on both engines. Only a reading begun once the
// container has stopped is taken for the whole output.
#include "execution/streams/container_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "engine/api.h"
#include "execution/engine_retry.h"
#include "execution/streams/copy_frames.h"
#include "execution/streams/forwarding_failure.h"
#include "execution/streams/output_forwarding.h"
#include "execution/streams/output_sink.h"
#include "log_targets.h"

namespace provider::execution {

namespace asio = boost::asio;

namespace {

using Done = base::Result<void, ProviderError>;

// Readings of the log in a row that break off without giving anything new, before the
// output counts as lost.
constexpr int kBrokenReadings = 3;

ProviderError stdin_cut_off(const std::string& container) {
  return output_lost(fmt::format(
      "'#stdin' was cut off before it was written whole: how much of it container '{}' took "
      "cannot be known",
      container));
}

}  // namespace

asio::awaitable<Done> forward_container_output(engine::FrameReader frames,
                                               ContainerOutput container, std::string stream,
                                               JobBucket bucket, bool stdout, bool stderr) {
  OutputSink sink(std::move(bucket), stdout, stderr);
  auto copying = copy_frames(frames, sink);
  CopyEnd end = co_await std::move(copying);

  Done outcome;
  // The input's failure, told once the output is all forwarded that can be.
  std::optional<ProviderError> input_lost;
  bool reading_log = false;
  // The log is read only to tell whether a stream that ended with the container's stop
  // was cut before its end.
  bool checking = false;
  // How the attach stream was cut short, for the failures that follow from it.
  std::string cut;
  // Of the log's reading last begun: whether the container had stopped before it.
  bool read_stopped = false;
  int broken = 0;
  auto pause = container.streams.end_grace;
  while (true) {
    if (!sink.outcome()) break;
    if (sink.replay_differs()) {
      outcome =
          output_lost(fmt::format("{}: the log of container '{}' differs from what was forwarded",
                                  stream, container.container));
      break;
    }
    if (end.how == CopyEnd::How::Failed) {
      outcome = stream_failed(stream, *end.error);
      break;
    }
    if (!reading_log) {
      const bool input_whole = !container.input || container.input->written_whole.load();
      if (end.how == CopyEnd::How::Ended) {
        auto stopping = container.stop->wait_for(container.streams.end_grace);
        if (co_await std::move(stopping)) {
          if (input_whole || !container.replayable) break;  // the output's own end
          // A cut closes the input of a container that closes it once (StdinOnce), which
          // may then stop at once: its log tells whether the stream had its whole output.
          checking = true;
        }
      }
      if (!checking) {
        cut = end.how == CopyEnd::How::BrokeOff
                  ? fmt::format("{} broke off: {}", stream, end.error->display())
                  : fmt::format("{} ended while container '{}' runs", stream, container.container);
        if (container.replayable) VORN_WARN(kOutputLog, "{}: reading its output again", cut);
        if (!input_whole) input_lost = stdin_cut_off(container.container);
        if (!container.replayable) {
          outcome = output_lost(
              fmt::format("{}, and its output cannot be read again: container '{}' ran before", cut,
                          container.container));
          break;
        }
      } else {
        cut = fmt::format("{} ended before container '{}' had its whole input", stream,
                          container.container);
      }
      reading_log = true;
    } else if (end.how == CopyEnd::How::BrokeOff) {
      broken = sink.replay_gave_new() ? 0 : broken + 1;
      if (broken >= kBrokenReadings) {
        outcome = stream_failed(stream, *end.error);
        break;
      }
    } else if (read_stopped) {
      if (checking && sink.replay_gave_new()) {
        // It was cut: how much of the input the container took cannot be known.
        VORN_WARN(kOutputLog, "{}: its log holds more", cut);
        input_lost = stdin_cut_off(container.container);
      }
      if (sink.replay_caught_up()) break;  // the whole output has been forwarded
      outcome =
          output_lost(fmt::format("{}: the log of container '{}' holds less than was forwarded",
                                  stream, container.container));
      break;
    } else {
      // A log read while the container runs holds its output up to then: it is read again
      // once the container stops, or after a pause that doubles with every reading (each
      // begins at the log's start), whichever comes first.
      auto stopping = container.stop->wait_for(pause);
      (void)co_await std::move(stopping);
      pause = std::min(pause * 2, container.streams.log_pause_limit);
    }

    read_stopped = container.stop->stopped();
    engine::Query query = {{"stdout", engine::flag_text(stdout)},
                           {"stderr", engine::flag_text(stderr)}};
    auto reading = retrying_engine<engine::StreamResponse>(
        [&]() { return engine::container_logs(container.docker, container.container, query); },
        container.streams);
    auto reply = co_await std::move(reading);
    // Without a log to tell, a stream that ended with the container's stop is its end.
    if (!reply && checking) break;
    if (!reply) {
      outcome = output_lost(fmt::format("{}, and the log of container '{}' cannot be read: {}", cut,
                                        container.container, reply.error().display()));
      break;
    }
    frames = engine::FrameReader(std::move(reply->body), container.tty,
                                 container.docker.settings().max_frame_size, true);
    sink.replay();
    auto again = copy_frames(frames, sink, true);
    end = co_await std::move(again);
  }

  if (outcome && !sink.outcome()) outcome = sink.outcome();
  if (outcome && input_lost) outcome = std::move(*input_lost);
  auto finishing = finish_forwarding(sink, std::move(outcome));
  co_return co_await std::move(finishing);
}

}  // namespace provider::execution
